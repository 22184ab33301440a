#include "import_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The hint/name entry read last, which a table (or many tables) may name
// again and again: it is read once.
struct TPEFileInfo::LastHintName {
    bool read = false;
    std::int64_t at = 0;
    std::uint32_t item = 0;
};

TImportExportItem TImportItems::operator[](std::size_t index) const {
    return directory_->Item(items_[index]);
}

std::size_t TImportLibraries::size() const {
    return directory_ == nullptr ? 0 : directory_->libraries.size();
}

TImportExport TImportLibraries::operator[](std::size_t index) const {
    // The libraries are listed in name order, their names and items lie all
    // over the file: those a few libraries ahead are fetched meanwhile.
    constexpr std::size_t kLookAhead = 8;
    if (index + kLookAhead < directory_->libraries.size())
        directory_->Prefetch(directory_->libraries[index + kLookAhead]);
    const ImportDirectory::Library& library = directory_->libraries[index];
    return {directory_->Name(library),
            TImportItems(
                directory_,
                std::span(directory_->items).subspan(library.begin, library.end - library.begin))};
}

namespace {

// Eight bytes with their letters A-Z folded to a-z.
std::uint64_t FoldedWord(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return FoldCaseWord(word);
}

std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
    return hash ^ hash >> 29;
}

#if defined(__SSE2__)
// Sixteen bytes with their letters A-Z folded to a-z.
__m128i Folded16(const char* bytes) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

// Adds 16 folded bytes to `sum`: the product of each 8-byte half's two halves,
// mixed with `key` first, and the bytes themselves. The key changes with every
// block, so blocks that trade places change the sum.
__m128i Accumulate(__m128i sum, __m128i folded, __m128i key) {
    const __m128i mixed = _mm_xor_si128(folded, key);
    const __m128i product = _mm_mul_epu32(mixed, _mm_srli_epi64(mixed, 32));
    return _mm_add_epi64(_mm_add_epi64(sum, product), folded);
}

// The 32-byte blocks of `name`, folded and summed in four lanes of 8 bytes.
std::size_t HashBlocks(std::string_view name, std::uint64_t (&lanes)[4]) {
    __m128i low =
        _mm_set_epi64x(static_cast<long long>(lanes[1]), static_cast<long long>(lanes[0]));
    __m128i high =
        _mm_set_epi64x(static_cast<long long>(lanes[3]), static_cast<long long>(lanes[2]));
    __m128i key = _mm_set_epi64x(0x27D4EB2F165667C5, 0x165667B19E3779F9);
    const __m128i step = _mm_set_epi64x(0x2545F4914F6CDD1D, 0x61C8864680B583EB);
    std::size_t at = 0;
    for (; at + 32 <= name.size(); at += 32) {
        low = Accumulate(low, Folded16(name.data() + at), key);
        high = Accumulate(high, Folded16(name.data() + at + 16), _mm_shuffle_epi32(key, 0x4E));
        key = _mm_add_epi64(key, step);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), high);
    return at;
}
#else
std::size_t HashBlocks(std::string_view name, std::uint64_t (&lanes)[4]) {
    std::size_t at = 0;
    for (; at + 32 <= name.size(); at += 32) {
        for (std::size_t k = 0; k < 4; ++k)
            lanes[k] = Mix(lanes[k], FoldedWord(name.data() + at + 8 * k));
    }
    return at;
}
#endif

// A hash of the name with its letters folded, so names equal ignoring case
// hash alike. Names of a crafted table can be a thousand bytes each, millions
// of them, so it folds 16 bytes at a time where the processor can.
std::uint32_t FoldedHash(std::string_view name) {
    std::uint64_t lanes[4] = {name.size() * 0x9E3779B97F4A7C15u, 1, 2, 3};
    std::size_t at = HashBlocks(name, lanes);
    std::uint64_t hash = Mix(Mix(Mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; at + 8 <= name.size(); at += 8) hash = Mix(hash, FoldedWord(name.data() + at));
    for (; at < name.size(); ++at)
        hash = (hash ^ static_cast<unsigned char>(FoldCase(name[at]))) * 0xC4CEB9FE1A85EC53u;
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

// The libraries met so far by the hash of their folded names, open addressing
// over 8-byte slots that hold the hash beside the library: a table of millions
// of descriptors, each naming a library of its own, costs a few bytes per
// library and one cache miss per lookup.
class LibraryIndex {
public:
    // The library whose name `equals` accepts among those of `hash`.
    template <typename Equals>
    std::optional<std::uint32_t> Find(std::uint32_t hash, Equals equals) const {
        if (slots_.empty()) return std::nullopt;
        for (std::size_t at = hash & Mask(); slots_[at].library != 0; at = (at + 1) & Mask()) {
            if (slots_[at].hash == hash && equals(slots_[at].library - 1))
                return slots_[at].library - 1;
        }
        return std::nullopt;
    }

    void Prefetch(std::uint32_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(slots_.data() + (hash & Mask()));
    }

    // Adds the next library, numbered from 0 in the order added.
    std::uint32_t Add(std::uint32_t hash) {
        if (2 * (count_ + 1) > slots_.size()) Grow();
        const std::uint32_t library = count_++;
        Place({hash, library + 1});
        return library;
    }

private:
    struct Slot {
        std::uint32_t hash;
        std::uint32_t library;  // library + 1; 0 is free
    };

    std::size_t Mask() const { return slots_.size() - 1; }

    void Place(Slot slot) {
        std::size_t at = slot.hash & Mask();
        while (slots_[at].library != 0) at = (at + 1) & Mask();
        slots_[at] = slot;
    }

    void Grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.library != 0) Place(slot);
        }
    }

    std::vector<Slot> slots_;
    std::uint32_t count_ = 0;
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

    // The descriptors are taken a batch at a time: each one's name is read
    // and hashed and its slot in the index fetched, and then the batch is
    // walked, so that the fetches overlap. A descriptor naming the same
    // offset as the one before it reads nothing more.
    struct Pending {
        ImportDescriptor descriptor;
        std::int64_t name_at;
        bool same_name;
        std::uint32_t hash;
        std::string_view name;
    };
    constexpr std::size_t kBatch = 16;
    std::vector<NameBuffer> names(kBatch);
    std::vector<Pending> batch;
    batch.reserve(kBatch);
    NameBuffer other_bytes;  // a name met by the same hash
    LastHintName last_hint_name;
    bool named_before = false;
    std::int64_t last_name_at = 0;
    std::uint32_t last_library = 0;
    stream_->Seek(OffsetOf(rva, delta));
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < kBatch) {
            const ImportDescriptor descriptor = read_descriptor();
            if (descriptor.NameRva == 0 || !stream_->BeforeEnd()) {
                more = false;
                break;
            }
            Pending next{descriptor, OffsetOf(descriptor.NameRva, delta), false, 0, {}};
            next.same_name = batch.empty() ? named_before && next.name_at == last_name_at
                                           : next.name_at == batch.back().name_at;
            if (!next.same_name) {
                next.name = ReadStringAt(next.name_at, names[batch.size()]);
                next.hash = FoldedHash(next.name);
                index.Prefetch(next.hash);
            }
            batch.push_back(next);
        }
        for (const Pending& pending : batch) {
            const std::int64_t name_at = pending.name_at;
            const std::string_view name = pending.name;
            const std::size_t first = imports.items.size();
            ReadImportEntries(pending.descriptor, delta, last_hint_name);
            std::uint32_t library = last_library;
            if (!pending.same_name) {
                const auto known = index.Find(pending.hash, [&](std::uint32_t candidate) {
                    const std::uint32_t other = imports.libraries[candidate].name;
                    if (other == name_at) return true;
                    if (imports.libraries[candidate].length != name.size()) return false;
                    return EqualsIgnoringCase(name, other == ImportDirectory::kNoName
                                                        ? std::string_view()
                                                        : ReadStringAt(other, other_bytes));
                });
                if (known) {
                    library = *known;
                } else {
                    library = index.Add(pending.hash);
                    // The name and the zero after it, as far as the read went.
                    const std::int64_t read = std::clamp<std::int64_t>(
                        stream_->Size() - name_at, 0, std::int64_t{kLibraryNameReadSize});
                    const bool inside = name_at >= 0 && read > 0;
                    if (inside)
                        imports.text.Mark(name_at,
                                          std::min<std::int64_t>(read, std::ssize(name) + 1));
                    imports.libraries.push_back(
                        {inside ? static_cast<std::uint32_t>(name_at) : ImportDirectory::kNoName,
                         inside ? static_cast<std::uint32_t>(name.size()) : 0, kNoItems, kNoItems});
                }
                named_before = true;
                last_name_at = name_at;
                last_library = library;
            }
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
        }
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

void TPEFileInfo::ReadImportEntries(const ImportDescriptor& descriptor, std::int32_t delta,
                                    LastHintName& last) {
    std::vector<std::uint32_t>& items = imports_->items;
    const std::int64_t saved = stream_->Position();
    const std::uint32_t table = descriptor.ImportLookupTableRva != 0
                                    ? descriptor.ImportLookupTableRva
                                    : descriptor.ImportAddressTableRva;
    // The table is read a batch of entries at a time. An entry counts while
    // its 4 bytes lie inside the file with more of the file after them.
    constexpr std::size_t kBatch = 256;
    std::uint8_t batch[4 * kBatch];
    for (std::int64_t from = OffsetOf(table, delta);; from += 4 * std::int64_t{kBatch}) {
        stream_->Seek(from);
        const std::size_t got = stream_->Read(batch);
        for (std::size_t k = 0; k < kBatch; ++k) {
            const std::uint32_t entry = ByteReader(batch).DWord(4 * static_cast<std::int64_t>(k));
            const auto end = static_cast<std::int64_t>(4 * k + 4);
            const bool inside = 4 * k + 4 <= got && from + end < stream_->Size();
            if (!inside || entry == 0 || import_item_budget_ <= 0) {
                stream_->Seek(saved);
                return;
            }
            --import_item_budget_;
            if (entry & kImportByOrdinal) {
                items.push_back(ImportDirectory::kOrdinalItem | (entry & 0xFFFF));
                continue;
            }
            const std::int64_t at = OffsetOf(entry, delta);
            if (!last.read || at != last.at) last = {true, at, HintNameItem(at)};
            items.push_back(last.item);
        }
    }
}

std::uint32_t TPEFileInfo::HintNameItem(std::int64_t at) {
    // Hint/name entry: a 16-bit hint, then a name of at most 256 bytes.
    std::uint8_t bytes[2 + kEntryNameReadSize];
    stream_->Seek(at);
    const std::size_t count = stream_->Read(bytes);
    // Nothing there: hint 0 and no name, which reads as ordinal 0.
    if (count == 0) return ImportDirectory::kOrdinalItem;
    const std::size_t hint = std::min<std::size_t>(count, 2);
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(bytes + hint, 0, count - hint));
    const std::size_t kept = zero == nullptr ? count : static_cast<std::size_t>(zero - bytes) + 1;
    imports_->text.Mark(at, static_cast<std::int64_t>(kept));
    return static_cast<std::uint32_t>(at);
}

}  // namespace tarvix::pe
