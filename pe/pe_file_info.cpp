#include "pe_file_info.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "case_insensitive.h"
#include "file_excerpts.h"
#include "pe_stream.h"
#include "pe_tables.h"
#include "pe_texts.h"

namespace tarvix::pe {

namespace {

constexpr std::uint8_t kPESignature[4] = {'P', 'E', 0, 0};
constexpr std::uint16_t kMZ = 0x5A4D;
constexpr std::int64_t kSectionHeaderSize = 40;
constexpr std::size_t kLibraryNameReadSize = std::tuple_size_v<TPEFileInfo::NameBuffer>;
constexpr std::size_t kEntryNameReadSize = 256;
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;
// The longest text of FormatNumber: 16 hexadecimal digits.
constexpr std::size_t kLongestNumber = 16;
// A genuine lookup table entry occupies 4 bytes of the file.
constexpr std::int64_t kLookupEntrySize = 4;

// The PE/COFF format does its RVA arithmetic in 32 bits; these helpers keep the
// wrap-around of that arithmetic explicit (and free of signed overflow).
std::int32_t Wrap(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

// delta = VirtualAddress - PointerToRawData of the section found for a
// directory; every RVA of that directory becomes the file offset rva - delta.
std::int32_t DeltaOf(const SectionHeader& section) {
    return Wrap(section.VirtualAddress - section.PointerToRawData);
}

// A negative result stays negative: the stream reads nothing there.
std::int64_t OffsetOf(std::uint32_t rva, std::int32_t delta) {
    return Wrap(rva - static_cast<std::uint32_t>(delta));
}

// The bytes before the first zero byte, or all of them when there is none.
std::string_view TextBeforeZero(std::span<const std::uint8_t> bytes) {
    const auto* zero = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t size =
        zero == nullptr
            ? bytes.size()
            : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes.data());
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

std::string Line(std::string_view label, std::string_view value) {
    std::string line;
    line.reserve(label.size() + 1 + value.size());
    line.append(label).append(1, '\t').append(value);
    return line;
}

template <std::size_t N>
std::string_view TextFor(const std::array<tables::ValueText, N>& table, std::uint32_t value) {
    const auto row = std::find_if(table.begin(), table.end(),
                                  [value](const tables::ValueText& r) { return r.value == value; });
    return row == table.end() ? std::string_view{} : row->text;
}

}  // namespace

std::uint32_t ReadField(std::span<const std::uint8_t> header, int offset, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | header[static_cast<std::size_t>(offset + i)];
    return value;
}

struct TPEFileInfo::ImportDescriptor {
    std::uint32_t ImportLookupTableRva;   // offset 0
    std::uint32_t NameRva;                // offset 12
    std::uint32_t ImportAddressTableRva;  // offset 16
};

TPEFileInfo::TPEFileInfo(const std::string& FileName, TNumberFormat NumberFormat, TReadScope Scope)
    : file_name_(FileName), scope_(Scope), number_format_(NumberFormat) {
    Parse(OpenFileSource(FileName));
}

TPEFileInfo::TPEFileInfo(std::span<const std::uint8_t> bytes, TNumberFormat NumberFormat,
                         const std::string& FileName, TReadScope Scope)
    : file_name_(FileName), scope_(Scope), number_format_(NumberFormat) {
    Parse(MemorySource(bytes));
}

TPEFileInfo::~TPEFileInfo() = default;
TPEFileInfo::TPEFileInfo(TPEFileInfo&&) noexcept = default;
TPEFileInfo& TPEFileInfo::operator=(TPEFileInfo&&) noexcept = default;

void TPEFileInfo::Parse(std::unique_ptr<ByteSource> source) {
    stream_ = std::make_unique<PEStream>(std::move(source));
    try {
        ParseHeaders();
    } catch (...) {
        stream_.reset();
        throw;
    }
    stream_.reset();
}

void TPEFileInfo::ParseHeaders() {
    stream_->Read(dos_header_);
    is_mz_ = ReadField(dos_header_, tables::kDosSignatureOffset, 2) == kMZ;

    // The signature is looked for whatever the first two bytes are. A negative
    // offset (as signed 32 bits) reads nothing, so the file is not PE.
    stream_->Seek(Wrap(ReadField(dos_header_, tables::kDosPEHeaderOffset, 4)));
    std::uint8_t signature[4];
    is_pe_ = stream_->Read(signature) == sizeof signature &&
             std::memcmp(signature, kPESignature, sizeof signature) == 0;

    BuildDosHeaderLines();
    if (!is_pe_) {
        file_header_lines_.emplace_back(texts::kNotAPEFile);
        return;
    }
    // Always the 224 bytes of PE32, whatever SizeOfOptionalHeader says.
    stream_->Read(file_header_);
    stream_->Read(optional_header_);
    section_table_offset_ = static_cast<std::int32_t>(stream_->Position());

    if (scope_ == TReadScope::kEverything || scope_ == TReadScope::kImports) ReadImports();
    if (scope_ == TReadScope::kEverything || scope_ == TReadScope::kExports) ReadExports();
    base_of_code_file_offset_ = ComputeBaseOfCodeFileOffset();
    BuildOptionalHeaderLines();
    BuildFileHeaderLines();
}

std::string TPEFileInfo::FormatNumber(std::int32_t value) const {
    std::string text;
    AppendNumber(text, value);
    return text;
}

void TPEFileInfo::AppendNumber(std::string& text, std::int32_t value) const {
    char digits[kLongestNumber];
    char* end = digits + sizeof digits;
    char* start = end;
    if (number_format_ == nfHex) {
        // 16 digits, of which the first 8 are always 0 for a 32-bit value.
        auto bits = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 8; ++i, bits >>= 4) *--start = "0123456789ABCDEF"[bits & 0xF];
        while (start > end - 16) *--start = '0';
    } else {
        auto magnitude =
            value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
        do {
            *--start = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) *--start = '-';
    }
    text.append(start, end);
}

std::string TPEFileInfo::MachineName() const {
    if (!is_pe_) return {};
    const std::string_view name = TextFor(tables::kMachineNames, ReadField(file_header_, 0, 2));
    return std::string(name.empty() ? texts::kUnknownCpu : name);
}

bool TPEFileInfo::FindSection(std::int32_t rva, SectionHeader& header) {
    const std::uint32_t count = ReadField(file_header_, tables::kFileNumberOfSections, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t offset = section_table_offset_ + kSectionHeaderSize * i;
        // Past the end every header reads as zeros, and a zero VirtualSize
        // holds no RVA: no later section can match.
        if (offset >= stream_->Size()) break;
        std::uint8_t bytes[kSectionHeaderSize];
        stream_->Seek(offset);
        stream_->Read(bytes);
        header.VirtualSize = ReadField(bytes, 8, 4);
        header.VirtualAddress = ReadField(bytes, 12, 4);
        header.SizeOfRawData = ReadField(bytes, 16, 4);
        header.PointerToRawData = ReadField(bytes, 20, 4);
        // Signed 32-bit comparisons, the end wrapping as 32-bit arithmetic does.
        const std::int32_t start = Wrap(header.VirtualAddress);
        const std::int32_t end = Wrap(header.VirtualAddress + header.VirtualSize);
        if (start <= rva && rva < end) return true;
    }
    return false;
}

std::uint32_t TPEFileInfo::ComputeBaseOfCodeFileOffset() {
    const std::uint32_t base_of_code = ReadField(optional_header_, tables::kOptBaseOfCode, 4);
    SectionHeader section;
    if (!FindSection(Wrap(base_of_code), section)) return base_of_code;
    return static_cast<std::uint32_t>(OffsetOf(base_of_code, DeltaOf(section)));
}

std::optional<std::int32_t> TPEFileInfo::DirectoryDelta(std::uint32_t rva) {
    SectionHeader section;
    if (!FindSection(Wrap(rva), section)) return std::nullopt;
    return DeltaOf(section);
}

// ---- Header listings ------------------------------------------------------

void TPEFileInfo::BuildDosHeaderLines() {
    dos_header_lines_.clear();
    for (const auto& field : tables::kDosHeaderFields) {
        const std::uint32_t value = ReadField(dos_header_, field.offset, field.width);
        dos_header_lines_.push_back(Line(field.label, FormatNumber(Wrap(value))));
    }
}

void TPEFileInfo::BuildFileHeaderLines() {
    file_header_lines_.clear();
    for (const auto& field : tables::kFileHeaderFields) {
        const std::uint32_t value = ReadField(file_header_, field.offset, field.width);
        const std::string text =
            field.render == tables::Render::kMachine ? MachineName() : FormatNumber(Wrap(value));
        file_header_lines_.push_back(Line(field.label, text));
    }
}

void TPEFileInfo::BuildOptionalHeaderLines() {
    optional_header_lines_.clear();
    for (const auto& field : tables::kOptionalHeaderFields) {
        const std::uint32_t value = ReadField(optional_header_, field.offset, field.width);
        switch (field.render) {
            case tables::Render::kSubsystem:
                // Values outside the table give no line at all.
                if (const auto text = TextFor(tables::kSubsystems, value); !text.empty()) {
                    optional_header_lines_.push_back(Line(field.label, text));
                }
                break;
            case tables::Render::kDllCharacteristics:
                for (const auto& bit : tables::kDllCharacteristics) {
                    if (value & bit.value)
                        optional_header_lines_.push_back(Line(field.label, bit.text));
                }
                break;
            case tables::Render::kLoaderFlags: {
                // Every value gets one line; one without a text shows as a number.
                const auto text = TextFor(tables::kLoaderFlags, value);
                optional_header_lines_.push_back(Line(
                    field.label, text.empty() ? FormatNumber(Wrap(value)) : std::string(text)));
                break;
            }
            case tables::Render::kNumber:
            case tables::Render::kMachine:
                optional_header_lines_.push_back(Line(field.label, FormatNumber(Wrap(value))));
                break;
        }
    }
}

// ---- Import directory -----------------------------------------------------

// What ReadImports keeps. An item is 4 bytes: kOrdinalItem plus the ordinal
// for an import by ordinal, or else the file offset of its hint/name entry,
// whose bytes `text` holds.
struct ImportDirectory {
    static constexpr std::uint32_t kOrdinalItem = 0x80000000u;
    // The name offset of a library whose name lies outside the file.
    static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;
    // Not an item index: a library whose items have not been met yet.
    static constexpr std::uint32_t kNoItems = 0xFFFFFFFFu;

    struct Library {
        std::uint32_t name;  // file offset of the name, or kNoName
        std::uint32_t begin = 0;
        std::uint32_t end = 0;  // its items are items[begin, end)
    };

    explicit ImportDirectory(std::int64_t file_size) : text(file_size) {}

    std::string_view Name(const Library& library) const {
        if (library.name == kNoName) return {};
        return TextOf(text.From(library.name, kLibraryNameReadSize));
    }

    TImportExportItem Item(std::uint32_t code) const {
        if ((code & kOrdinalItem) != 0) return {{}, static_cast<std::int32_t>(code & 0xFFFF)};
        const auto bytes = text.From(code, 2 + kEntryNameReadSize);
        // A hint the file ended inside has zeros for its missing bytes.
        const std::uint32_t low = bytes.empty() ? 0 : bytes[0];
        const std::uint32_t high = bytes.size() < 2 ? 0 : bytes[1];
        return {bytes.size() <= 2 ? std::string_view{} : TextOf(bytes.subspan(2)),
                static_cast<std::int32_t>(low | high << 8)};
    }

    static std::string_view TextOf(std::span<const std::uint8_t> bytes) {
        return TextBeforeZero(bytes);
    }

    FileExcerpts text;
    std::vector<std::uint32_t> items;  // grouped by library
    std::vector<Library> libraries;    // sorted by name
};

TImportExportItem TImportItems::operator[](std::size_t index) const {
    return directory_->Item(items_[index]);
}

std::size_t TImportLibraries::size() const {
    return directory_ == nullptr ? 0 : directory_->libraries.size();
}

TImportExport TImportLibraries::operator[](std::size_t index) const {
    const ImportDirectory::Library& library = directory_->libraries[index];
    return {directory_->Name(library),
            TImportItems(
                directory_,
                std::span(directory_->items).subspan(library.begin, library.end - library.begin))};
}

namespace {

// Eight bytes with their letters A-Z folded to a-z.
std::uint64_t FoldedWord(const char* bytes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    // The high bit of each byte from 'A' to 'Z' (and not above 0x7F).
    const std::uint64_t low7 = word & ~kHigh;
    const std::uint64_t upper =
        (low7 + (0x80 - 'A') * kOnes) & ~(low7 + (0x80 - 'Z' - 1) * kOnes) & ~word & kHigh;
    return word | upper >> 2;  // 0x20: to lower case
}

std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
    return hash ^ hash >> 29;
}

// A hash of the name with its letters folded, so names equal ignoring case
// hash alike. Names of a crafted table can be a thousand bytes each, millions
// of them, so it folds and mixes eight bytes at a time.
std::uint32_t FoldedHash(std::string_view name) {
    // Four lanes of 8 bytes each, which the processor mixes side by side.
    std::uint64_t lanes[4] = {name.size() * 0x9E3779B97F4A7C15u, 1, 2, 3};
    std::size_t at = 0;
    for (; at + 32 <= name.size(); at += 32) {
        for (std::size_t k = 0; k < 4; ++k)
            lanes[k] = Mix(lanes[k], FoldedWord(name.data() + at + 8 * k));
    }
    std::uint64_t hash = Mix(Mix(Mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; at + 8 <= name.size(); at += 8) hash = Mix(hash, FoldedWord(name.data() + at));
    for (; at < name.size(); ++at)
        hash = (hash ^ static_cast<unsigned char>(FoldCase(name[at]))) * 0xC4CEB9FE1A85EC53u;
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

// The libraries met so far by the hash of their folded names, open addressing
// over 4-byte slots: a table of millions of descriptors, each naming a library
// of its own, costs a few bytes per library.
class LibraryIndex {
public:
    // The library whose name `equals` accepts among those of `hash`.
    template <typename Equals>
    std::optional<std::uint32_t> Find(std::uint32_t hash, Equals equals) const {
        if (slots_.empty()) return std::nullopt;
        for (std::size_t at = hash & Mask(); slots_[at] != 0; at = (at + 1) & Mask()) {
            const std::uint32_t library = slots_[at] - 1;
            if (hashes_[library] == hash && equals(library)) return library;
        }
        return std::nullopt;
    }

    // Adds the next library, numbered from 0 in the order added.
    std::uint32_t Add(std::uint32_t hash) {
        if (2 * (hashes_.size() + 1) > slots_.size()) Grow();
        const auto library = static_cast<std::uint32_t>(hashes_.size());
        hashes_.push_back(hash);
        Place(library);
        return library;
    }

private:
    std::size_t Mask() const { return slots_.size() - 1; }

    void Place(std::uint32_t library) {
        std::size_t at = hashes_[library] & Mask();
        while (slots_[at] != 0) at = (at + 1) & Mask();
        slots_[at] = library + 1;
    }

    void Grow() {
        slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), 0);
        for (std::uint32_t library = 0; library < hashes_.size(); ++library) Place(library);
    }

    std::vector<std::uint32_t> slots_;   // library + 1; 0 is free
    std::vector<std::uint32_t> hashes_;  // by library
};

}  // namespace

std::string_view TPEFileInfo::ReadStringAt(std::int64_t offset, NameBuffer& buffer) {
    const std::int64_t saved = stream_->Position();
    stream_->Seek(offset);
    const std::size_t count = stream_->Read(buffer);
    stream_->Seek(saved);
    return TextBeforeZero(std::span(buffer).first(count));
}

void TPEFileInfo::ReadImports() {
    imports_.reset();
    const std::uint32_t rva = ReadField(optional_header_, tables::kOptImportDirectoryRva, 4);
    const auto found = DirectoryDelta(rva);
    if (!found) return;
    const std::int32_t delta = *found;
    imports_ = std::make_unique<ImportDirectory>(stream_->Size());
    ImportDirectory& imports = *imports_;
    using Library = ImportDirectory::Library;
    constexpr std::uint32_t kNoItems = ImportDirectory::kNoItems;

    // Many descriptors may point at one lookup table, which would make the
    // number of items grow with the square of the file size. A genuine file
    // holds each lookup entry once, in 4 bytes of its own, so no genuine file
    // has more items than this; the walk stops silently when it is reached.
    // Items are counted in 32 bits, which only a file past 16 GiB could exceed.
    import_item_budget_ =
        std::min<std::int64_t>(stream_->Size() / kLookupEntrySize, ImportDirectory::kNoItems);

    LibraryIndex index;
    // Runs of items of one library, in walk order: [end of the previous run, end).
    struct Run {
        std::uint32_t library;
        std::uint32_t end;
    };
    std::vector<Run> runs;
    // A library named again after another library's items came between.
    bool interleaved = false;

    auto read_descriptor = [this] {
        std::uint8_t bytes[20];
        stream_->Read(bytes);
        return ImportDescriptor{ReadField(bytes, 0, 4), ReadField(bytes, 12, 4),
                                ReadField(bytes, 16, 4)};
    };

    // A library name is read into one buffer, another one met by the same
    // hash into the other.
    NameBuffer name_bytes, other_bytes;
    stream_->Seek(OffsetOf(rva, delta));
    ImportDescriptor descriptor = read_descriptor();
    while (descriptor.NameRva != 0 && stream_->BeforeEnd()) {
        const std::int64_t name_at = OffsetOf(descriptor.NameRva, delta);
        const std::string_view name = ReadStringAt(name_at, name_bytes);
        const std::uint32_t hash = FoldedHash(name);
        const auto known = index.Find(hash, [&](std::uint32_t library) {
            const std::uint32_t other = imports.libraries[library].name;
            if (other == name_at) return true;
            return EqualsIgnoringCase(name, other == ImportDirectory::kNoName
                                                ? std::string_view()
                                                : ReadStringAt(other, other_bytes));
        });
        std::uint32_t library;
        if (known) {
            library = *known;
        } else {
            library = index.Add(hash);
            // The name and the zero after it, as far as the read went.
            const std::int64_t read = std::clamp<std::int64_t>(stream_->Size() - name_at, 0,
                                                               std::int64_t{kLibraryNameReadSize});
            const bool inside = name_at >= 0 && read > 0;
            if (inside)
                imports.text.Mark(name_at, std::min<std::int64_t>(read, std::ssize(name) + 1));
            imports.libraries.push_back(
                {inside ? static_cast<std::uint32_t>(name_at) : ImportDirectory::kNoName, kNoItems,
                 kNoItems});
        }
        const std::size_t first = imports.items.size();
        ReadImportEntries(descriptor, delta);
        if (imports.items.size() > first) {
            const auto end = static_cast<std::uint32_t>(imports.items.size());
            if (!runs.empty() && runs.back().library == library) {
                runs.back().end = end;
            } else {
                Library& entry = imports.libraries[library];
                if (entry.begin != kNoItems) interleaved = true;
                entry.begin = static_cast<std::uint32_t>(first);
                runs.push_back({library, end});
            }
        }
        descriptor = read_descriptor();
    }
    imports.text.Fill(*stream_);

    // Group the items by library. Usually each library's items are one run
    // already; otherwise they are copied once, run by run.
    for (Library& library : imports.libraries) library.begin = library.end = 0;
    if (!interleaved) {
        std::uint32_t start = 0;
        for (const Run& run : runs) {
            imports.libraries[run.library].begin = start;
            imports.libraries[run.library].end = start = run.end;
        }
    } else {
        for (std::uint32_t start = 0; const Run& run : runs) {
            imports.libraries[run.library].end += run.end - start;  // a count, for now
            start = run.end;
        }
        std::uint32_t next = 0;
        for (Library& library : imports.libraries) {
            library.begin = next;
            next += library.end;
            library.end = library.begin;
        }
        std::vector<std::uint32_t> grouped(imports.items.size());
        for (std::uint32_t start = 0; const Run& run : runs) {
            Library& library = imports.libraries[run.library];
            std::copy(imports.items.begin() + start, imports.items.begin() + run.end,
                      grouped.begin() + library.end);
            library.end += run.end - start;
            start = run.end;
        }
        imports.items.swap(grouped);
    }
    runs = {};
    index = {};

    // Names are unique ignoring case, so the order is total. The sort
    // compares the first 8 bytes of each name, folded, padded with zeros
    // (which no name holds), and looks at the names only when those are equal.
    struct LibraryKey {
        std::uint64_t prefix;
        std::uint32_t library;
    };
    std::vector<LibraryKey> keys;
    keys.reserve(imports.libraries.size());
    for (std::uint32_t i = 0; i < imports.libraries.size(); ++i) {
        const std::string_view name = imports.Name(imports.libraries[i]);
        std::uint64_t prefix = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const auto c = k < name.size() ? static_cast<unsigned char>(FoldCase(name[k])) : 0u;
            prefix = prefix << 8 | c;
        }
        keys.push_back({prefix, i});
    }
    std::sort(keys.begin(), keys.end(), [&imports](const LibraryKey& a, const LibraryKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return LessIgnoringCase(imports.Name(imports.libraries[a.library]),
                                imports.Name(imports.libraries[b.library]));
    });
    std::vector<Library> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(imports.libraries[key.library]);
    imports.libraries.swap(sorted);
}

void TPEFileInfo::ReadImportEntries(const ImportDescriptor& descriptor, std::int32_t delta) {
    std::vector<std::uint32_t>& items = imports_->items;
    const std::int64_t saved = stream_->Position();
    const std::uint32_t table = descriptor.ImportLookupTableRva != 0
                                    ? descriptor.ImportLookupTableRva
                                    : descriptor.ImportAddressTableRva;
    // A table that names one hint/name entry many times reads it once.
    std::int64_t last_at = -1;
    std::uint32_t last_item = 0;
    stream_->Seek(OffsetOf(table, delta));
    std::uint32_t entry = stream_->ReadDWord();
    while (stream_->BeforeEnd() && entry != 0 && import_item_budget_ > 0) {
        --import_item_budget_;
        if (entry & kImportByOrdinal) {
            items.push_back(ImportDirectory::kOrdinalItem | (entry & 0xFFFF));
        } else {
            const std::int64_t at = OffsetOf(entry, delta);
            if (at != last_at) {
                // Hint/name entry: a 16-bit hint, then a name of at most 256 bytes.
                const std::int64_t next = stream_->Position();
                std::uint8_t bytes[2 + kEntryNameReadSize];
                stream_->Seek(at);
                const std::size_t count = stream_->Read(bytes);
                stream_->Seek(next);
                if (count == 0) {
                    // Nothing there: hint 0 and no name, which reads as ordinal 0.
                    last_item = ImportDirectory::kOrdinalItem;
                } else {
                    const auto zero = std::find(bytes + std::min<std::size_t>(count, 2),
                                                bytes + count, std::uint8_t{0});
                    const auto kept =
                        static_cast<std::size_t>(zero - bytes) + (zero < bytes + count);
                    imports_->text.Mark(at, static_cast<std::int64_t>(kept));
                    last_item = static_cast<std::uint32_t>(at);
                }
                last_at = at;
            }
            items.push_back(last_item);
        }
        entry = stream_->ReadDWord();
    }
    stream_->Seek(saved);
}

// ---- Export directory -----------------------------------------------------

namespace {

constexpr std::size_t kOrdinalIndexes = 0x10000;
// TAB ordinal TAB address.
constexpr std::size_t kTailSize = 2 * (1 + kLongestNumber);
// The exports are sorted in runs of this many, each with a 20-byte key per
// export, and the runs merged as the lines are made: the keys of one run take
// 40 MiB, where keys for every export would take five times the file.
constexpr std::size_t kSortRun = std::size_t{1} << 21;
// How far ahead of the line being made a run's table entries are fetched.
constexpr std::size_t kLookAhead = 16;

// What the sort compares: the first 8 bytes of a line with its letters
// folded, as a big-endian number in two halves (a line shorter than that is
// padded with zeros, which no line holds); the file offset of its name
// (kNoName for a name outside the file); the rank of its numbers; and the
// export's place in the name pointer table. Twenty bytes, no padding.
struct ExportKey {
    std::uint32_t prefix_high;
    std::uint32_t prefix_low;
    std::uint32_t name;
    std::uint32_t tail_rank;
    std::uint32_t export_index;
};

}  // namespace

// What ReadExports keeps. A crafted table of a 64 MiB file can hold 16 million
// name pointers, each naming up to 256 bytes of one run of text, so nothing of
// the size of a line is held per export: the name pointer and ordinal tables
// and every name's bytes stay in `text` (each file block once), the address of
// each ordinal index used sits in `addresses`, and `order` is the export
// indexes in runs of kSortRun, each sorted, 4 bytes per export.
struct ExportDirectory {
    static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;

    ExportDirectory(std::int64_t file_size, std::int64_t reach)
        : text(file_size, reach), size(file_size) {}

    std::uint16_t OrdinalIndex(std::uint32_t i) const {
        return static_cast<std::uint16_t>(ordinal_table[2 * i] | ordinal_table[2 * i + 1] << 8);
    }

    // The file offset of export i's name, or kNoName when it has no bytes.
    std::uint32_t NameOffset(std::uint32_t i) const {
        const std::int64_t at =
            OffsetOf(ReadField(name_table.subspan(4 * std::size_t{i}, 4), 0, 4), delta);
        return at < 0 || at >= size ? kNoName : static_cast<std::uint32_t>(at);
    }

    std::span<const std::uint8_t> NameBytes(std::uint32_t at) const {
        if (at == kNoName) return {};
        return text.From(at, kEntryNameReadSize);
    }

    std::string_view NameAt(std::uint32_t at) const { return TextBeforeZero(NameBytes(at)); }

    std::string_view Tail(std::uint16_t index) const {
        return {tails.data() + index * kTailSize, tail_sizes[index]};
    }

    ExportKey KeyOf(std::uint32_t i) const {
        const std::uint32_t at = NameOffset(i);
        const auto name = NameBytes(at);
        std::uint64_t prefix = 0;
        int taken = 0;
        for (std::size_t k = 0; k < name.size() && name[k] != 0 && taken < 8; ++k, ++taken)
            prefix = prefix << 8 | static_cast<unsigned char>(FoldCase(static_cast<char>(name[k])));
        const std::string_view tail = Tail(OrdinalIndex(i));
        for (std::size_t k = 0; k < tail.size() && taken < 8; ++k, ++taken)
            prefix = prefix << 8 | static_cast<unsigned char>(tail[k]);
        prefix <<= 8 * (8 - taken);
        return {static_cast<std::uint32_t>(prefix >> 32), static_cast<std::uint32_t>(prefix), at,
                tail_rank[OrdinalIndex(i)], i};
    }

    // The lines sort by their whole text ignoring case, equal lines in table
    // order. Most pairs differ within the key's prefix.
    bool Less(const ExportKey& a, const ExportKey& b) const {
        if (a.prefix_high != b.prefix_high) return a.prefix_high < b.prefix_high;
        if (a.prefix_low != b.prefix_low) return a.prefix_low < b.prefix_low;
        if (a.name == b.name) {
            // One name offset is one name: the numbers decide.
            if (a.tail_rank != b.tail_rank) return a.tail_rank < b.tail_rank;
            return a.export_index < b.export_index;
        }
        return LessByNames(a, b);
    }
    bool LessByNames(const ExportKey& a, const ExportKey& b) const;

    void Prefetch(std::uint32_t i) const {
        __builtin_prefetch(name_table.data() + 4 * std::size_t{i});
        __builtin_prefetch(ordinal_table.data() + 2 * std::size_t{i});
    }

    FileExcerpts text;
    std::int64_t size;
    std::int32_t delta = 0;
    std::uint32_t ordinal_base = 0;
    // The tables' bytes in `text`: each is one marked range, so its bytes lie
    // together there.
    std::span<const std::uint8_t> name_table;
    std::span<const std::uint8_t> ordinal_table;
    std::vector<std::uint32_t> addresses;  // by ordinal index
    // The numbers after each name depend only on its ordinal index: they are
    // made once per index in use. Equal tails share a rank, which orders them.
    std::vector<char> tails;
    std::vector<std::uint8_t> tail_sizes;
    std::vector<std::uint32_t> tail_rank;
    std::vector<std::uint32_t> order;
};

namespace {

// How the line a + a_tail compares with b + b_tail ignoring case: negative,
// zero or positive. Where one name is the start of the other, the numbers of
// the shorter line meet the rest of the longer name, which may hold bytes
// below TAB, or TAB itself.
int CompareFolded(std::string_view a, std::string_view a_tail, std::string_view b,
                  std::string_view b_tail) {
    const std::size_t a_size = a.size() + a_tail.size();
    const std::size_t b_size = b.size() + b_tail.size();
    const std::size_t common = std::min(a_size, b_size);
    for (std::size_t k = 0; k < common; ++k) {
        const char x = k < a.size() ? a[k] : a_tail[k - a.size()];
        const char y = k < b.size() ? b[k] : b_tail[k - b.size()];
        const auto fx = static_cast<unsigned char>(FoldCase(x));
        const auto fy = static_cast<unsigned char>(FoldCase(y));
        if (fx != fy) return fx < fy ? -1 : 1;
    }
    return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

}  // namespace

// Two lines whose first 8 bytes are alike and whose names lie at different
// offsets: the names themselves, and then the numbers, decide.
bool ExportDirectory::LessByNames(const ExportKey& a, const ExportKey& b) const {
    const std::string_view a_name = NameAt(a.name);
    const std::string_view b_name = NameAt(b.name);
    if (!EqualsIgnoringCase(a_name, b_name)) {
        const int sign = CompareFolded(a_name, Tail(OrdinalIndex(a.export_index)), b_name,
                                       Tail(OrdinalIndex(b.export_index)));
        if (sign != 0) return sign < 0;
    } else if (a.tail_rank != b.tail_rank) {
        return a.tail_rank < b.tail_rank;
    }
    return a.export_index < b.export_index;
}

std::size_t TPEFileInfo::ExportCount() const {
    return exports_ == nullptr ? 0 : exports_->order.size();
}

void TPEFileInfo::ForEachExportLine(const std::function<void(std::string_view line)>& each) const {
    if (exports_ == nullptr) return;
    const ExportDirectory& exports = *exports_;
    std::string line;
    const auto emit = [&](const ExportKey& key) {
        line.assign(exports.NameAt(key.name));
        line.append(exports.Tail(exports.OrdinalIndex(key.export_index)));
        each(line);
    };
    // The runs' heads in a heap, the least on top.
    struct Head {
        ExportKey key;
        std::size_t next;  // in order
        std::size_t end;
    };
    const auto later = [&exports](const Head& a, const Head& b) {
        return exports.Less(b.key, a.key);
    };
    std::vector<Head> heads;
    for (std::size_t from = 0; from < exports.order.size(); from += kSortRun) {
        heads.push_back({exports.KeyOf(exports.order[from]), from + 1,
                         std::min(from + kSortRun, exports.order.size())});
    }
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        Head& head = heads.back();
        emit(head.key);
        if (head.next == head.end) {
            heads.pop_back();
            continue;
        }
        // The exports of a run lie all over the tables: the entries a few
        // lines ahead are fetched while this one is made.
        if (head.next + kLookAhead < head.end)
            exports.Prefetch(exports.order[head.next + kLookAhead]);
        head.key = exports.KeyOf(exports.order[head.next++]);
        std::push_heap(heads.begin(), heads.end(), later);
    }
}

TPEFileInfo::Lines TPEFileInfo::ExportLines() const {
    Lines lines;
    lines.reserve(ExportCount());
    ForEachExportLine([&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

void TPEFileInfo::ReadExports() {
    exports_.reset();
    const std::uint32_t rva = ReadField(optional_header_, tables::kOptExportDirectoryRva, 4);
    const auto found = DirectoryDelta(rva);
    if (!found) return;
    const std::int32_t delta = *found;

    std::uint8_t directory[40];
    stream_->Seek(OffsetOf(rva, delta));
    stream_->Read(directory);
    if (ReadField(directory, 0, 4) != 0) return;  // Export Flags must be 0
    const std::uint32_t ordinal_base = ReadField(directory, 16, 4);
    const std::int32_t count =
        std::min(Wrap(ReadField(directory, 20, 4)), Wrap(ReadField(directory, 24, 4)));
    if (count <= 0) return;
    const std::uint32_t functions_rva = ReadField(directory, 28, 4);
    const std::int64_t names = OffsetOf(ReadField(directory, 32, 4), delta);
    const std::int64_t ordinals = OffsetOf(ReadField(directory, 36, 4), delta);

    // The ordinal and name pointer tables must lie whole inside the file, or
    // a read of them fails with "Stream read error" anyway. Failing first
    // keeps an absurd count from reserving more than the file can hold.
    if (!stream_->Holds(ordinals, 2 * std::int64_t{count}) ||
        !stream_->Holds(names, 4 * std::int64_t{count})) {
        throw StreamReadError();
    }
    // The tables of a file past 2 GiB may lie beyond what excerpts reach by
    // default; past 4 GiB they would hold over 500 million names, more than
    // the lines of the exports could ever take in memory.
    const std::int64_t tables_end =
        std::max(ordinals + 2 * std::int64_t{count}, names + 4 * std::int64_t{count});
    if (tables_end > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    auto exports = std::make_unique<ExportDirectory>(stream_->Size(),
                                                     std::max(FileExcerpts::kReach, tables_end));
    exports->delta = delta;
    exports->ordinal_base = ordinal_base;
    exports->text.Mark(ordinals, 2 * std::int64_t{count});
    exports->text.Mark(names, 4 * std::int64_t{count});

    // The tables are read in blocks; each name is marked as far as a read of
    // it would go (256 bytes, or to the end of the file), and the address
    // table entry of each ordinal index in use is read once. A missing entry
    // fails the whole reading, whichever export names it.
    constexpr std::int64_t kBlock = 4096;
    std::vector<std::uint8_t> block(4 * kBlock);
    std::vector<bool> used(kOrdinalIndexes);
    exports->addresses.assign(kOrdinalIndexes, 0);
    for (std::int64_t first = 0; first < count; first += kBlock) {
        const std::int64_t n = std::min<std::int64_t>(kBlock, count - first);
        const auto bytes = std::span(block).first(static_cast<std::size_t>(4 * n));
        stream_->Seek(names + 4 * first);
        stream_->ReadBuffer(bytes);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t at = OffsetOf(ReadField(bytes, static_cast<int>(4 * i), 4), delta);
            if (at >= 0 && at < stream_->Size())
                exports->text.Mark(at, static_cast<std::int64_t>(kEntryNameReadSize));
        }
        stream_->Seek(ordinals + 2 * first);
        stream_->ReadBuffer(bytes.first(static_cast<std::size_t>(2 * n)));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint32_t index = ReadField(bytes, static_cast<int>(2 * i), 2);
            if (used[index]) continue;
            used[index] = true;
            const std::int64_t next = stream_->Position();
            stream_->Seek(OffsetOf(functions_rva + 4u * index, delta));
            exports->addresses[index] = stream_->ReadDWordComplete();
            stream_->Seek(next);
        }
    }
    exports->text.Fill(*stream_);
    exports->name_table = exports->text.From(names, 4 * static_cast<std::size_t>(count));
    exports->ordinal_table = exports->text.From(ordinals, 2 * static_cast<std::size_t>(count));

    ExportDirectory& table = *exports;
    table.tails.resize(kOrdinalIndexes * kTailSize);
    table.tail_sizes.resize(kOrdinalIndexes);
    std::string tail;
    for (std::size_t index = 0; index < kOrdinalIndexes; ++index) {
        if (!used[index]) continue;
        tail.assign(1, '\t');
        AppendNumber(tail, Wrap(static_cast<std::uint32_t>(index) + ordinal_base));
        tail += '\t';
        AppendNumber(tail, Wrap(table.addresses[index]));
        std::copy(tail.begin(), tail.end(),
                  table.tails.begin() + static_cast<std::ptrdiff_t>(index * kTailSize));
        table.tail_sizes[index] = static_cast<std::uint8_t>(tail.size());
    }
    std::vector<std::uint16_t> in_use;
    for (std::size_t index = 0; index < kOrdinalIndexes; ++index) {
        if (used[index]) in_use.push_back(static_cast<std::uint16_t>(index));
    }
    const auto tail_order = [&](std::uint16_t a, std::uint16_t b) {
        return CompareFolded({}, table.Tail(a), {}, table.Tail(b));
    };
    std::sort(in_use.begin(), in_use.end(),
              [&](std::uint16_t a, std::uint16_t b) { return tail_order(a, b) < 0; });
    table.tail_rank.assign(kOrdinalIndexes, 0);
    for (std::size_t k = 1; k < in_use.size(); ++k) {
        const bool same = tail_order(in_use[k - 1], in_use[k]) == 0;
        table.tail_rank[in_use[k]] = table.tail_rank[in_use[k - 1]] + (same ? 0 : 1);
    }

    table.order.resize(static_cast<std::size_t>(count));
    std::vector<ExportKey> keys;
    keys.reserve(std::min(kSortRun, table.order.size()));
    for (std::size_t from = 0; from < table.order.size(); from += kSortRun) {
        const std::size_t to = std::min(from + kSortRun, table.order.size());
        keys.clear();
        for (std::size_t i = from; i < to; ++i)
            keys.push_back(table.KeyOf(static_cast<std::uint32_t>(i)));
        std::sort(keys.begin(), keys.end(),
                  [&table](const ExportKey& a, const ExportKey& b) { return table.Less(a, b); });
        for (std::size_t k = 0; k < keys.size(); ++k) table.order[from + k] = keys[k].export_index;
    }
    exports_ = std::move(exports);
}

}  // namespace tarvix::pe
