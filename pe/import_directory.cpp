#include "import_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "case_insensitive.h"
#include "large_table.h"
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

// Drawn once per process and mixed into every name hash. The hashes are
// simple enough to invert, so with a fixed start a crafted table could give
// thousands of different names one hash and make each lookup compare with all
// of them; a start the file cannot know keeps each hash's group small. Only
// the time depends on it: the libraries are listed in name order.
std::uint64_t HashSeed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return seed;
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
    __m128i key = _mm_xor_si128(_mm_set_epi64x(0x27D4EB2F165667C5, 0x165667B19E3779F9),
                                _mm_set1_epi64x(static_cast<long long>(HashSeed())));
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
    const std::uint64_t seed = HashSeed();
    std::uint64_t lanes[4] = {name.size() * 0x9E3779B97F4A7C15u ^ seed, seed + 1, seed + 2,
                              seed + 3};
    std::size_t at = HashBlocks(name, lanes);
    std::uint64_t hash = Mix(Mix(Mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; at + 8 <= name.size(); at += 8) hash = Mix(hash, FoldedWord(name.data() + at));
    for (; at < name.size(); ++at)
        hash = (hash ^ static_cast<unsigned char>(FoldCase(name[at]))) * 0xC4CEB9FE1A85EC53u;
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

// The first bytes of a name that its quick hash covers, with its length.
constexpr std::size_t kHashedPrefix = 32;

// A hash of the name's first kHashedPrefix bytes, folded, and of its length:
// distinct library names nearly always differ there, and a crafted table of
// millions of 1 KiB names is not hashed whole.
std::uint32_t PrefixHash(std::string_view name) {
    const std::size_t count = std::min(name.size(), kHashedPrefix);
    std::uint64_t hash = Mix(name.size() * 0x9E3779B97F4A7C15u, 0x27D4EB2F165667C5u ^ HashSeed());
    std::size_t at = 0;
    for (; at + 8 <= count; at += 8) hash = Mix(hash, FoldedWord(name.data() + at));
    for (; at < count; ++at)
        hash = (hash ^ static_cast<unsigned char>(FoldCase(name[at]))) * 0xC4CEB9FE1A85EC53u;
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

// Hashes to numbers, open addressing over 8-byte slots that hold the hash
// beside the number: a table of millions of descriptors, each naming a library
// of its own, costs a few bytes per library and one cache miss per lookup.
// The numbers are below 2^31; one bit of the slot is the caller's flag.
class LibraryIndex {
public:
    struct Found {
        std::uint32_t number;
        bool flag;
    };

    // The number that `equals` accepts among those of `hash`.
    template <typename Equals>
    std::optional<Found> Find(std::uint32_t hash, Equals equals) const {
        if (slots_.empty()) return std::nullopt;
        for (std::size_t at = hash & Mask(); slots_[at].value != 0; at = (at + 1) & Mask()) {
            const std::uint32_t number = (slots_[at].value & ~kFlag) - 1;
            if (slots_[at].hash == hash && equals(number))
                return Found{number, (slots_[at].value & kFlag) != 0};
        }
        return std::nullopt;
    }

    // Raises the flag of `number`, added with `hash`.
    void Flag(std::uint32_t hash, std::uint32_t number) {
        for (std::size_t at = hash & Mask();; at = (at + 1) & Mask()) {
            if (slots_[at].hash == hash && (slots_[at].value & ~kFlag) == number + 1) {
                slots_[at].value |= kFlag;
                return;
            }
        }
    }

    void Prefetch(std::uint32_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(slots_.data() + (hash & Mask()));
    }

    void Add(std::uint32_t hash, std::uint32_t number) {
        if (2 * (count_ + 1) > slots_.size()) Grow();
        ++count_;
        Place({hash, number + 1});
    }

private:
    static constexpr std::uint32_t kFlag = 0x80000000u;

    struct Slot {
        std::uint32_t hash;
        std::uint32_t value;  // number + 1, and the flag; 0 is free
    };

    std::size_t Mask() const { return slots_.size() - 1; }

    void Place(Slot slot) {
        std::size_t at = slot.hash & Mask();
        while (slots_[at].value != 0) at = (at + 1) & Mask();
        slots_[at] = slot;
    }

    void Grow() {
        LargeTable<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.value != 0) Place(slot);
        }
    }

    LargeTable<Slot> slots_;
    std::size_t count_ = 0;
};

// The libraries met so far, found by their names ignoring case. A name is
// looked up by PrefixHash first, where each hash keeps the first library met
// with it. Only a name that meets another name there is hashed whole, and so
// is that other library, flagged in the first index: such names are found
// through their whole hashes, in the second. Crafted names that share their
// first bytes and their length thus cost their whole hash each, as every name
// did before, and never a comparison with each other name of the group.
class LibraryNames {
public:
    // `same(library)` says whether the library's name is the one looked up;
    // `whole()` answers its FoldedHash, `whole_of(library)` that of a library's.
    template <typename Same, typename Whole, typename WholeOf>
    std::optional<std::uint32_t> Find(std::uint32_t prefix_hash, Same same, Whole whole,
                                      WholeOf whole_of) {
        const auto first = by_prefix_.Find(prefix_hash, [](std::uint32_t) { return true; });
        pending_ = {prefix_hash, std::nullopt};
        if (!first) return std::nullopt;
        if (!first->flag) {
            if (same(first->number)) return first->number;
            by_prefix_.Flag(prefix_hash, first->number);
            by_whole_.Add(whole_of(first->number), first->number);
        }
        pending_.whole = whole();
        const auto found = by_whole_.Find(*pending_.whole, same);
        if (found) return found->number;
        return std::nullopt;
    }

    // Adds `library` under the name Find looked up last, and did not find.
    void Add(std::uint32_t library) {
        if (pending_.whole)
            by_whole_.Add(*pending_.whole, library);
        else
            by_prefix_.Add(pending_.prefix, library);
    }

    void Prefetch(std::uint32_t prefix_hash) const { by_prefix_.Prefetch(prefix_hash); }

private:
    struct Pending {
        std::uint32_t prefix;
        std::optional<std::uint32_t> whole;  // when the name's group is crowded
    };
    LibraryIndex by_prefix_;
    LibraryIndex by_whole_;
    Pending pending_{};
};

// Where a descriptor names its library, and what its name's reading found.
struct LibraryName {
    std::int64_t at;  // file offset
    std::uint32_t length;
    std::uint32_t hash;  // PrefixHash
};

// The library named `name`, added to `imports` when no library met before has
// that name ignoring case. `read(offset, buffer)` reads a name, as far as the
// file holds one, of a file of `file_size` bytes.
template <typename ReadName>
std::uint32_t FindOrAddLibrary(ImportDirectory& imports, LibraryNames& names,
                               const LibraryName& name, ReadName read, std::int64_t file_size) {
    using NameBuffer = TPEFileInfo::NameBuffer;
    NameBuffer own_bytes;
    std::optional<std::string_view> own;  // read when first needed
    const auto own_name = [&] {
        if (!own) own = read(name.at, own_bytes);
        return *own;
    };
    NameBuffer other_bytes;
    const auto name_of = [&](std::uint32_t library) {
        const std::uint32_t at = imports.libraries[library].name;
        return at == ImportDirectory::kNoName ? std::string_view() : read(at, other_bytes);
    };
    const auto same = [&](std::uint32_t candidate) {
        const std::uint32_t other = imports.libraries[candidate].name;
        if (other == name.at) return true;
        if (imports.libraries[candidate].length != name.length) return false;
        return EqualsIgnoringCase(own_name(), name_of(candidate));
    };
    const auto whole = [&] { return FoldedHash(own_name()); };
    const auto whole_of = [&](std::uint32_t library) { return FoldedHash(name_of(library)); };
    if (const auto known = names.Find(name.hash, same, whole, whole_of)) return *known;

    const auto library = static_cast<std::uint32_t>(imports.libraries.size());
    names.Add(library);
    // The name and the zero after it, as far as the read went.
    const std::int64_t read_count =
        std::clamp<std::int64_t>(file_size - name.at, 0, std::int64_t{kLibraryNameReadSize});
    const bool inside = name.at >= 0 && read_count > 0;
    if (inside)
        imports.text.Mark(name.at, std::min<std::int64_t>(read_count, std::int64_t{name.length} + 1));
    imports.libraries.push_back(
        {inside ? static_cast<std::uint32_t>(name.at) : ImportDirectory::kNoName,
         inside ? name.length : 0, ImportDirectory::kNoItems, ImportDirectory::kNoItems});
    return library;
}

// The first 8 bytes of a name, folded, padded with zeros (which no name holds),
// as a number that orders as the bytes do.
std::uint64_t FoldedPrefix(std::string_view name) {
    if (name.size() >= 8) {
        std::uint64_t word = 0;  // the first byte lowest
        std::memcpy(&word, name.data(), 8);
        std::uint64_t prefix = 0;
        for (int k = 0; k < 8; ++k) prefix = prefix << 8 | (word >> 8 * k & 0xFF);
        return FoldCaseWord(prefix);
    }
    std::uint64_t prefix = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const auto c = k < name.size() ? static_cast<unsigned char>(FoldCase(name[k])) : 0u;
        prefix = prefix << 8 | c;
    }
    return prefix;
}

// Sorts the libraries by name ignoring case; names are unique ignoring case, so
// the order is total. The keys are FoldedPrefix of each name, the name itself
// compared only when those are equal. They are first put in buckets by their
// top 16 bits (a count and a scatter), and each bucket is sorted on its own:
// millions of names then take fewer comparisons, each within a small stretch
// of memory.
void SortLibraries(ImportDirectory& imports) {
    using Library = ImportDirectory::Library;
    struct LibraryKey {
        std::uint64_t prefix;
        std::uint32_t library;
    };
    constexpr int kShift = 64 - 16;
    const auto prefix_of = [&imports](std::uint32_t library) {
        return FoldedPrefix(imports.Name(imports.libraries[library]));
    };
    const auto bucket_of = [](std::uint64_t prefix) {
        return static_cast<std::size_t>(prefix >> kShift);
    };
    const auto count = static_cast<std::uint32_t>(imports.libraries.size());
    std::vector<std::uint32_t> starts((std::size_t{1} << 16) + 1);
    for (std::uint32_t i = 0; i < count; ++i) ++starts[bucket_of(prefix_of(i)) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    LargeTable<LibraryKey> keys(count);
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t prefix = prefix_of(i);
        keys[next[bucket_of(prefix)]++] = {prefix, i};
    }
    next = {};
    const auto less = [&imports](const LibraryKey& a, const LibraryKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return LessIgnoringCase(imports.Name(imports.libraries[a.library]),
                                imports.Name(imports.libraries[b.library]));
    };
    for (std::size_t b = 0; b + 1 < starts.size(); ++b)
        std::sort(keys.begin() + starts[b], keys.begin() + starts[b + 1], less);

    LargeTable<Library> sorted;
    sorted.reserve(keys.size());
    // The libraries are gathered in random order: those a few keys ahead are
    // fetched meanwhile.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + kAhead < keys.size())
            __builtin_prefetch(&imports.libraries[keys[i + kAhead].library]);
        sorted.push_back(imports.libraries[keys[i].library]);
    }
    imports.libraries.swap(sorted);
}

}  // namespace

std::string_view TPEFileInfo::PeekStringAt(std::int64_t offset, NameBuffer& buffer) {
    const auto view = stream_->View(offset, buffer.size());
    const std::string_view text = TextBeforeZero(view);
    // What a read would get: the name ended inside the view, or the view is all of it.
    const std::int64_t readable =
        std::clamp<std::int64_t>(stream_->Size() - offset, 0, std::ssize(buffer));
    if (text.size() < view.size() || std::ssize(view) == readable) return text;
    return ReadStringAt(offset, buffer);
}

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

    LibraryNames names;
    // Runs of items of one library, in walk order: [end of the previous run, end).
    struct Run {
        std::uint32_t library;
        std::uint32_t end;
    };
    std::vector<Run> runs;
    // A crafted table may hold millions of descriptors, each naming a library
    // of its own: room for a library and a run per descriptor the rest of the
    // file could hold, up to 16 Mi of them (4 Mi in a 32-bit process), is set
    // aside at once (untouched until used) rather than grown and copied again
    // and again.
    constexpr std::int64_t kDescriptorSize = 20;
    constexpr std::int64_t kReservedAtMost = std::int64_t{1} << (sizeof(void*) >= 8 ? 24 : 22);
    const std::int64_t table_at = OffsetOf(rva, delta);
    const auto room = static_cast<std::size_t>(
        table_at < 0 ? 0
                     : std::clamp<std::int64_t>((stream_->Size() - table_at) / kDescriptorSize, 0,
                                                kReservedAtMost));
    imports.libraries.reserve(room);
    runs.reserve(room);
    // A library named again after another library's items came between.
    bool interleaved = false;

    // The descriptors are read a batch at a time, as one stretch of the file.
    // One counts while its 20 bytes lie inside the file with more of the file
    // after them, and it names a library; bytes the file lacks read as zero.
    std::int64_t descriptor_at = table_at;
    constexpr auto kDescriptorWidth = static_cast<std::size_t>(kDescriptorSize);
    std::array<std::uint8_t, kDescriptorWidth * 16> descriptor_bytes{};
    std::size_t descriptors_read = 0, descriptors_used = 0;
    auto read_descriptor = [&]() -> std::optional<ImportDescriptor> {
        if (descriptors_used == descriptors_read) {
            stream_->Seek(descriptor_at);
            stream_->Read(descriptor_bytes);
            descriptors_read = descriptor_bytes.size() / kDescriptorWidth;
            descriptors_used = 0;
        }
        const auto bytes =
            std::span(descriptor_bytes).subspan(kDescriptorWidth * descriptors_used++);
        const ImportDescriptor descriptor{ReadField(bytes, 0, 4), ReadField(bytes, 12, 4),
                                          ReadField(bytes, 16, 4)};
        descriptor_at += kDescriptorSize;
        if (descriptor.NameRva == 0 || descriptor_at >= stream_->Size()) return std::nullopt;
        return descriptor;
    };

    // The descriptors are taken a batch at a time: each one's name is read
    // and its first bytes hashed and its slot in the index fetched, and then
    // the batch is walked, so that the fetches overlap. A descriptor naming
    // the same offset as the one before it reads nothing more.
    struct Pending {
        ImportDescriptor descriptor;
        std::int64_t name_at;
        bool same_name;
        std::uint32_t hash;  // PrefixHash of the name
        std::uint32_t length;
    };
    constexpr std::size_t kBatch = 16;
    std::vector<Pending> batch;
    batch.reserve(kBatch);
    NameBuffer name_bytes;  // the name being hashed
    const auto read_name = [this](std::int64_t at, NameBuffer& buffer) {
        return ReadStringAt(at, buffer);
    };
    LastHintName last_hint_name;
    bool named_before = false;
    std::int64_t last_name_at = 0;
    std::uint32_t last_library = 0;
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < kBatch) {
            const std::optional<ImportDescriptor> read = read_descriptor();
            if (!read) {
                more = false;
                break;
            }
            const ImportDescriptor& descriptor = *read;
            Pending next{descriptor, OffsetOf(descriptor.NameRva, delta), false, 0, 0};
            next.same_name = batch.empty() ? named_before && next.name_at == last_name_at
                                           : next.name_at == batch.back().name_at;
            if (!next.same_name) {
                const std::string_view name = PeekStringAt(next.name_at, name_bytes);
                next.length = static_cast<std::uint32_t>(name.size());
                next.hash = PrefixHash(name);
                names.Prefetch(next.hash);
            }
            batch.push_back(next);
        }
        for (const Pending& pending : batch) {
            const std::int64_t name_at = pending.name_at;
            const std::size_t first = imports.items.size();
            ReadImportEntries(pending.descriptor, delta, last_hint_name);
            std::uint32_t library = last_library;
            if (!pending.same_name) {
                library = FindOrAddLibrary(imports, names, {name_at, pending.length, pending.hash},
                                           read_name, stream_->Size());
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
    // From here on a library holds its name's place in the copy, and so does
    // an item its hint/name entry's (never beyond the entry's file offset, so
    // below kOrdinalItem); an entry named again and again is looked up once.
    for (Library& library : imports.libraries) {
        if (library.name != ImportDirectory::kNoName)
            library.name = static_cast<std::uint32_t>(imports.text.IndexOf(library.name));
    }
    std::uint32_t last_entry = 0, last_place = 0;
    bool placed = false;
    for (std::uint32_t& item : imports.items) {
        if ((item & ImportDirectory::kOrdinalItem) != 0) continue;
        if (!placed || item != last_entry) {
            placed = true;
            last_entry = item;
            last_place = static_cast<std::uint32_t>(imports.text.IndexOf(item));
        }
        item = last_place;
    }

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
        LargeTable<std::uint32_t> grouped(imports.items.size());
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
    names = {};

    SortLibraries(imports);
}

void TPEFileInfo::ReadImportEntries(const ImportDescriptor& descriptor, std::int32_t delta,
                                    LastHintName& last) {
    LargeTable<std::uint32_t>& items = imports_->items;
    const std::int64_t saved = stream_->Position();
    const std::uint32_t table = descriptor.ImportLookupTableRva != 0
                                    ? descriptor.ImportLookupTableRva
                                    : descriptor.ImportAddressTableRva;
    // The table is read a batch of entries at a time, the first batch small,
    // as most tables are: millions of descriptors may each name a table of one
    // entry. An entry counts while its 4 bytes lie inside the file with more
    // of the file after them.
    constexpr std::size_t kFirstBatch = 16, kBatch = 256;
    std::uint8_t bytes[4 * kBatch];
    std::int64_t from = OffsetOf(table, delta);
    for (std::size_t count = kFirstBatch;; from += 4 * static_cast<std::int64_t>(count), count = kBatch) {
        const std::span<std::uint8_t> batch = std::span(bytes).first(4 * count);
        stream_->Seek(from);
        const std::size_t got = stream_->Read(batch);
        for (std::size_t k = 0; k < count; ++k) {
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
