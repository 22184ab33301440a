#include "import_directory.h"

#include <algorithm>
#include <optional>

#include "case_insensitive.h"
#include "pe_fields.h"
#include "pe_file_info.h"
#include "pe_stream.h"
#include "pe_tables.h"

namespace tarvix::pe {

namespace {

constexpr std::uint32_t kImportByOrdinal = 0x80000000u;
// A genuine lookup table entry occupies 4 bytes of the file.
constexpr std::int64_t kLookupEntrySize = 4;

}  // namespace

struct TPEFileInfo::ImportDescriptor {
    std::uint32_t ImportLookupTableRva;   // offset 0
    std::uint32_t NameRva;                // offset 12
    std::uint32_t ImportAddressTableRva;  // offset 16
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

}  // namespace tarvix::pe
