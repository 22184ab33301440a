#include "pe_layout.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "no_return_imports.h"
#include "pe_stream.h"
#include "pe_structure.h"

namespace tarvix::pe {
namespace {

constexpr std::uint32_t kContainsCode = 0x00000020;
constexpr std::uint32_t kMemoryExecute = 0x20000000;
constexpr std::uint32_t kMemoryDiscardable = 0x02000000;

// The base relocation types, with the width of the field each patches.
struct RelocationType {
    int type;
    std::string_view name;
    int width;
    bool holds_address;
    bool takes_next_entry;  // HIGHADJ keeps its low half in the next entry
};
constexpr RelocationType kRelocationTypes[] = {
    {0, "ABSOLUTE", 0, false, false},  // padding: patches nothing
    {1, "HIGH", 2, false, false},
    {2, "LOW", 2, false, false},
    {3, "HIGHLOW", 4, true, false},
    {4, "HIGHADJ", 2, false, true},
    {5, "MIPS_JMPADDR / ARM_MOV32", 8, false, false},
    {7, "THUMB_MOV32", 8, false, false},
    {9, "MIPS_JMPADDR16 / IA64_IMM64", 8, false, false},
    {10, "DIR64", 8, true, false},
};
// Types the table does not know (6, 8, 11..15) are taken at the widest width:
// keeping a candidate is always safe.
constexpr RelocationType kUnknownRelocationType = {-1, "unknown", 8, false, false};

const RelocationType& RelocationTypeOf(int type) {
    for (const auto& known : kRelocationTypes) {
        if (known.type == type) return known;
    }
    return kUnknownRelocationType;
}

// A little-endian value that a crafted table may place past the end of the
// image: 0 there.
std::uint16_t Word(const ByteReader& image, std::int64_t offset) {
    return image.Has(offset, 2) ? image.Word(offset) : 0;
}

std::uint32_t DWord(const ByteReader& image, std::int64_t offset) {
    return image.Has(offset, 4) ? image.DWord(offset) : 0;
}

std::uint64_t Address(const ByteReader& image, std::int64_t offset, int width) {
    if (width == 4) return DWord(image, offset);
    return DWord(image, offset) | std::uint64_t{DWord(image, offset + 4)} << 32;
}

void ReadRelocations(const ByteReader& image, PELayout& layout, DataDirectory directory) {
    const std::int64_t start = layout.FileOffset(directory.rva);
    if (start < 0) return;
    const Section* section = layout.SectionAt(directory.rva);
    // The table ends at its stated size, at the end of its section, at the end
    // of the file, whichever comes first.
    const std::int64_t end =
        std::min({start + std::int64_t{directory.size},
                  section->file_offset + std::int64_t{section->size}, image.Size()});
    std::int64_t block = start;
    while (end - block >= 8) {
        const std::uint32_t page = DWord(image, block);
        const std::uint32_t block_size = DWord(image, block + 4);
        if (block_size < 8) break;  // a block that cannot advance ends the table
        const std::int64_t block_end = std::min(block + std::int64_t{block_size}, end);
        for (std::int64_t entry = block + 8; entry + 2 <= block_end; entry += 2) {
            const std::uint16_t value = Word(image, entry);
            const RelocationType& type = RelocationTypeOf(value >> 12);
            if (type.takes_next_entry) entry += 2;
            if (type.width == 0) continue;
            const std::int64_t field = layout.FileOffset(page + (value & 0xFFFu));
            if (field < 0) continue;
            layout.relocations.push_back({static_cast<std::uint32_t>(field),
                                          static_cast<std::uint8_t>(type.width),
                                          type.holds_address});
        }
        block += block_size;
    }
}

void ReadExports(const ByteReader& image, PELayout& layout, DataDirectory directory) {
    const std::int64_t table = layout.FileOffset(directory.rva);
    if (table < 0) return;
    const std::uint32_t count = DWord(image, table + 20);
    const std::int64_t functions = layout.FileOffset(DWord(image, table + 28));
    if (functions < 0) return;
    for (std::int64_t i = 0; i < count && image.Has(functions + 4 * i, 4); ++i) {
        const std::uint32_t rva = image.DWord(functions + 4 * i);
        // An address inside the export directory names a forwarder, not code.
        const bool forwarder = rva >= directory.rva && rva - directory.rva < directory.size;
        if (rva != 0 && !forwarder) layout.entry_rvas.push_back(rva);
    }
}

// A crafted import directory may list one huge name table under thousands of
// libraries: past this many entries in all, the rest is not looked at (their
// calls are then taken to return, as any call whose callee is unknown).
constexpr std::int64_t kMaxImportEntries = 1 << 16;
constexpr std::int64_t kImportDescriptorSize = 20;
constexpr std::int64_t kMaxImportNameLength = 256;

// The name at `offset`, up to its NUL, the end of the file or the longest name
// looked for.
std::string_view NameAt(const ByteReader& image, std::int64_t offset) {
    if (!image.Has(offset, 1)) return {};
    std::int64_t length = 0;
    while (length < kMaxImportNameLength && image.Has(offset + length, 1) &&
           image.Byte(offset + length) != 0)
        ++length;
    return {reinterpret_cast<const char*>(image.Data() + offset), static_cast<std::size_t>(length)};
}

void ReadNoReturnImports(const ByteReader& image, PELayout& layout, DataDirectory directory,
                         const OptionalHeaderForm& form) {
    const int width = form.image_base_width;
    const std::uint64_t by_ordinal = std::uint64_t{1} << (8 * width - 1);
    std::int64_t entries_left = kMaxImportEntries;
    for (std::int64_t descriptor = layout.FileOffset(directory.rva);
         descriptor >= 0 && image.Has(descriptor, kImportDescriptorSize) && entries_left > 0;
         descriptor += kImportDescriptorSize) {
        const std::uint32_t names = DWord(image, descriptor);
        const std::uint32_t slots = DWord(image, descriptor + 16);
        if (slots == 0) break;  // the all-zero descriptor ends the list
        // The name table, or the slots themselves where a linker left none.
        const std::int64_t table = layout.FileOffset(names != 0 ? names : slots);
        if (table < 0) continue;
        for (std::int64_t i = 0; image.Has(table + i * width, width) && entries_left > 0;
             ++i, --entries_left) {
            const std::uint64_t entry = Address(image, table + i * width, width);
            if (entry == 0) break;
            if ((entry & by_ordinal) != 0 || entry > UINT32_MAX) continue;
            // A hint, then the name.
            const std::int64_t name = layout.FileOffset(static_cast<std::uint32_t>(entry) + 2);
            if (name >= 0 && IsNoReturnImport(NameAt(image, name)))
                layout.no_return_slots.push_back(slots + static_cast<std::uint32_t>(i * width));
        }
    }
    std::sort(layout.no_return_slots.begin(), layout.no_return_slots.end());
}

void ReadTlsCallbacks(const ByteReader& image, PELayout& layout, DataDirectory directory,
                      const OptionalHeaderForm& form) {
    const std::int64_t tls = layout.FileOffset(directory.rva);
    if (tls < 0) return;
    const int width = form.image_base_width;
    const auto list_rva = layout.RvaOfAddress(Address(image, tls + form.tls_callbacks, width));
    if (!list_rva) return;
    std::int64_t entry = layout.FileOffset(*list_rva);
    if (entry < 0) return;
    // The list ends with a null address; the end of the file ends it as well.
    for (; image.Has(entry, width); entry += width) {
        const auto callback = layout.RvaOfAddress(Address(image, entry, width));
        if (!callback) break;
        layout.entry_rvas.push_back(*callback);
    }
}

// Sorts the sections by address and cuts off what a section shares with the
// one before it, so that an address belongs to one section at most and a
// binary search finds it, however many sections a crafted header lists.
void SortSections(std::vector<Section>& sections) {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.rva < b.rva; });
    std::vector<Section> kept;
    std::uint64_t end = 0;
    for (Section section : sections) {
        if (section.rva < end) {
            const std::uint64_t shared = end - section.rva;
            if (shared >= section.size) continue;
            section.rva += static_cast<std::uint32_t>(shared);
            section.file_offset += static_cast<std::int64_t>(shared);
            section.size -= static_cast<std::uint32_t>(shared);
        }
        end = std::uint64_t{section.rva} + section.size;
        kept.push_back(section);
    }
    sections = std::move(kept);
}

}  // namespace

const Section* PELayout::SectionAt(std::uint32_t rva) const {
    // The sections are sorted and do not overlap (see SortSections).
    const auto after = std::upper_bound(
        sections.begin(), sections.end(), rva,
        [](std::uint32_t value, const Section& section) { return value < section.rva; });
    if (after == sections.begin()) return nullptr;
    const Section& section = *(after - 1);
    return rva - section.rva < section.size ? &section : nullptr;
}

std::int64_t PELayout::FileOffset(std::uint32_t rva) const {
    const Section* section = SectionAt(rva);
    return section == nullptr ? -1 : section->file_offset + (rva - section->rva);
}

bool PELayout::IsNoReturnSlot(std::uint32_t rva) const {
    return std::binary_search(no_return_slots.begin(), no_return_slots.end(), rva);
}

std::optional<PELayout> ReadPELayout(const ByteReader& image) {
    PEStream stream(MemorySource(std::span(image.Data(), static_cast<std::size_t>(image.Size()))));
    const PEStructure headers = ReadPEStructure(stream);
    // Here e_lfanew and the whole file header must be in the file.
    if (!headers.IsMZ() || headers.dos_header_present < PEStructure::kDosHeaderSize ||
        !headers.is_pe || headers.file_header_present < PEStructure::kFileHeaderSize)
        return std::nullopt;
    const OptionalHeaderForm* form = FormOf(headers.Magic());
    if (form == nullptr) return std::nullopt;

    PELayout layout;
    layout.pe32_plus = form->magic == kMagicPE32Plus;
    layout.image_base = headers.OptionalHeaderField(form->image_base, 4);
    if (form->image_base_width == 8)
        layout.image_base |= std::uint64_t{headers.OptionalHeaderField(form->image_base + 4, 4)}
                             << 32;
    const SectionTable table =
        ReadSectionTable(stream, headers.SectionTableOffset(), headers.NumberOfSections());
    for (std::size_t i = 0; i < table.whole; ++i) {
        const SectionHeader& header = table.headers[i];
        const std::int64_t file_offset = header.file_offset;
        if (file_offset >= image.Size()) continue;
        // The file supplies the raw bytes, cut to the file and, when the
        // section states one, to its size in memory.
        std::int64_t size = std::min<std::int64_t>(header.file_size, image.Size() - file_offset);
        if (header.virtual_size != 0) size = std::min<std::int64_t>(size, header.virtual_size);
        if (size <= 0) continue;
        layout.sections.push_back({header.rva, static_cast<std::uint32_t>(size), file_offset,
                                   (header.characteristics & (kContainsCode | kMemoryExecute)) != 0,
                                   (header.characteristics & kMemoryDiscardable) != 0});
    }
    if (layout.sections.empty()) return std::nullopt;
    SortSections(layout.sections);

    const auto directory = [&](int index) {
        return headers.Directory(*form, index).value_or(DataDirectory{});
    };
    layout.entry_rvas.push_back(headers.OptionalHeaderField(form->entry_point, 4));
    ReadExports(image, layout, directory(kExportDirectory));
    ReadTlsCallbacks(image, layout, directory(kTlsDirectory), *form);
    ReadRelocations(image, layout, directory(kBaseRelocationDirectory));
    layout.resources = {directory(kResourceDirectory).rva, directory(kResourceDirectory).size};
    layout.base_relocations = {directory(kBaseRelocationDirectory).rva,
                               directory(kBaseRelocationDirectory).size};
    ReadNoReturnImports(image, layout, directory(kImportDirectory), *form);
    return layout;
}

}  // namespace tarvix::pe
