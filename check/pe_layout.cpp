#include "pe_layout.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "no_return_imports.h"

namespace tarvix::check {
namespace {

constexpr std::uint32_t kPESignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kMZ = 0x5A4D;
constexpr std::uint16_t kMagicPE32 = 0x10B;
constexpr std::uint16_t kMagicPE32Plus = 0x20B;
constexpr std::int64_t kSectionHeaderSize = 40;
constexpr std::uint32_t kContainsCode = 0x00000020;
constexpr std::uint32_t kMemoryExecute = 0x20000000;

// Where the fields sit, from the start of the optional header.
struct OptionalHeaderForm {
    std::uint16_t magic;
    std::int64_t entry_point;
    std::int64_t image_base;
    int image_base_width;
    std::int64_t directory_count;
    std::int64_t directories;
    int tls_callbacks;  // offset of AddressOfCallBacks in the TLS directory
};
constexpr OptionalHeaderForm kOptionalHeaderForms[] = {
    {kMagicPE32, 16, 28, 4, 92, 96, 12},
    {kMagicPE32Plus, 16, 24, 8, 108, 112, 24},
};

constexpr int kExportDirectory = 0;
constexpr int kImportDirectory = 1;
constexpr int kBaseRelocationDirectory = 5;
constexpr int kTlsDirectory = 9;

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

std::uint16_t Word(const ByteReader& image, std::int64_t offset) {
    if (!image.Has(offset, 2)) return 0;
    return static_cast<std::uint16_t>(image.Byte(offset) | image.Byte(offset + 1) << 8);
}

std::uint32_t DWord(const ByteReader& image, std::int64_t offset) {
    return image.Has(offset, 4) ? image.DWord(offset) : 0;
}

std::uint64_t Address(const ByteReader& image, std::int64_t offset, int width) {
    if (width == 4) return DWord(image, offset);
    return DWord(image, offset) | std::uint64_t{DWord(image, offset + 4)} << 32;
}

struct Directory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

void ReadRelocations(const ByteReader& image, PELayout& layout, Directory directory) {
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

void ReadExports(const ByteReader& image, PELayout& layout, Directory directory) {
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

void ReadNoReturnImports(const ByteReader& image, PELayout& layout, Directory directory,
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

void ReadTlsCallbacks(const ByteReader& image, PELayout& layout, Directory directory,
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

std::optional<std::uint32_t> PELayout::RvaOfAddress(std::uint64_t address) const {
    if (address < image_base || address - image_base > UINT32_MAX) return std::nullopt;
    if (address == 0) return std::nullopt;
    return static_cast<std::uint32_t>(address - image_base);
}

bool PELayout::IsNoReturnSlot(std::uint32_t rva) const {
    return std::binary_search(no_return_slots.begin(), no_return_slots.end(), rva);
}

std::optional<PELayout> ReadPELayout(const ByteReader& image) {
    if (Word(image, 0) != kMZ) return std::nullopt;
    const std::int64_t pe = DWord(image, 0x3C);
    if (!image.Has(pe, 24) || image.DWord(pe) != kPESignature) return std::nullopt;
    const std::uint16_t section_count = Word(image, pe + 6);
    const std::uint16_t optional_size = Word(image, pe + 20);
    const std::int64_t optional = pe + 24;
    const std::uint16_t magic = Word(image, optional);
    const OptionalHeaderForm* form = nullptr;
    for (const auto& candidate : kOptionalHeaderForms) {
        if (candidate.magic == magic) form = &candidate;
    }
    if (form == nullptr) return std::nullopt;

    PELayout layout;
    layout.pe32_plus = magic == kMagicPE32Plus;
    layout.image_base = Address(image, optional + form->image_base, form->image_base_width);
    const std::int64_t headers = optional + optional_size;
    for (int i = 0; i < section_count; ++i) {
        const std::int64_t header = headers + i * kSectionHeaderSize;
        if (!image.Has(header, kSectionHeaderSize)) break;
        const std::uint32_t virtual_size = image.DWord(header + 8);
        const std::uint32_t rva = image.DWord(header + 12);
        const std::uint32_t raw_size = image.DWord(header + 16);
        const std::int64_t raw = image.DWord(header + 20);
        const std::uint32_t characteristics = image.DWord(header + 36);
        if (raw >= image.Size()) continue;
        // The file supplies the raw bytes, cut to the file and, when the
        // section states one, to its size in memory.
        std::int64_t size = std::min<std::int64_t>(raw_size, image.Size() - raw);
        if (virtual_size != 0) size = std::min<std::int64_t>(size, virtual_size);
        if (size <= 0) continue;
        layout.sections.push_back({rva, static_cast<std::uint32_t>(size), raw,
                                   (characteristics & (kContainsCode | kMemoryExecute)) != 0});
    }
    if (layout.sections.empty()) return std::nullopt;
    SortSections(layout.sections);

    const std::int64_t directory_count = DWord(image, optional + form->directory_count);
    auto directory = [&](int index) -> Directory {
        const std::int64_t at = optional + form->directories + 8 * index;
        if (index >= directory_count || at + 8 > headers) return {};
        return {DWord(image, at), DWord(image, at + 4)};
    };
    layout.entry_rvas.push_back(DWord(image, optional + form->entry_point));
    ReadExports(image, layout, directory(kExportDirectory));
    ReadTlsCallbacks(image, layout, directory(kTlsDirectory), *form);
    ReadRelocations(image, layout, directory(kBaseRelocationDirectory));
    ReadNoReturnImports(image, layout, directory(kImportDirectory), *form);
    return layout;
}

}  // namespace tarvix::check
