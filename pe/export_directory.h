#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "case_insensitive.h"
#include "file_excerpts.h"
#include "pe_fields.h"

// What the export reader keeps of the export directory, shared by its reading
// (export_directory.cpp) and its ordering (export_order.cpp).
namespace tarvix::pe {

inline constexpr std::size_t kOrdinalIndexes = 0x10000;
// TAB ordinal TAB address.
inline constexpr std::size_t kTailSize = 2 * (1 + kLongestNumber);
// The exports are sorted in runs of this many, each with a 20-byte key per
// export, and the runs merged as the lines are made: the keys of one run take
// 40 MiB, where keys for every export would take five times the file.
inline constexpr std::size_t kSortRun = std::size_t{1} << 21;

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

// What ReadExports keeps. A crafted table of a 64 MiB file can hold 16 million
// name pointers, each naming up to 256 bytes of one run of text, so nothing of
// the size of a line is held per export: the name pointer and ordinal tables
// and every name's bytes stay in `text` (each file block once), the numbers
// after the name of each ordinal index in use in `tails`, and `order` is the
// export indexes in runs of kSortRun, each sorted, 4 bytes per export.
struct ExportDirectory {
    static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;

    ExportDirectory(std::int64_t file_size, std::int64_t reach)
        : text(file_size, reach), size(file_size) {}

    std::uint16_t OrdinalIndex(std::uint32_t i) const {
        return ByteReader(ordinal_table).Word(2 * std::int64_t{i});
    }

    // The file offset of export i's name, or kNoName when it has no bytes.
    std::uint32_t NameOffset(std::uint32_t i) const {
        const std::int64_t at = OffsetOf(ByteReader(name_table).DWord(4 * std::int64_t{i}), delta);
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
        const std::uint16_t index = OrdinalIndex(i);
        std::uint64_t prefix = NamePrefix(NameBytes(at));
        // A name shorter than 8 bytes goes on with its numbers.
        int taken = prefix == 0 ? 0 : 8 - std::countr_zero(prefix) / 8;
        const std::string_view tail = Tail(index);
        for (std::size_t k = 0; k < tail.size() && taken < 8; ++k, ++taken)
            prefix |= std::uint64_t{static_cast<unsigned char>(tail[k])} << (8 * (7 - taken));
        return {static_cast<std::uint32_t>(prefix >> 32), static_cast<std::uint32_t>(prefix), at,
                tail_rank[index], i};
    }

    // The first 8 bytes of a name, up to its zero, folded, as a big-endian
    // number padded with zeros.
    static std::uint64_t NamePrefix(std::span<const std::uint8_t> name) {
        static_assert(std::endian::native == std::endian::little);
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHigh = 0x8080808080808080u;
        std::uint64_t word = 0;
        if (!name.empty()) std::memcpy(&word, name.data(), std::min<std::size_t>(8, name.size()));
        // The bytes from the first zero on are cleared (the lowest flag of
        // this test is exact).
        const std::uint64_t zeros = (word - kOnes) & ~word & kHigh;
        if (zeros != 0) word &= (std::uint64_t{1} << (std::countr_zero(zeros) - 7)) - 1;
        return __builtin_bswap64(FoldCaseWord(word));
    }

    // The lines sort by their whole text ignoring case, equal lines in table
    // order. Most pairs differ within the key's prefix.
    bool Less(const ExportKey& a, const ExportKey& b) const {
        const std::uint64_t a_prefix = std::uint64_t{a.prefix_high} << 32 | a.prefix_low;
        const std::uint64_t b_prefix = std::uint64_t{b.prefix_high} << 32 | b.prefix_low;
        if (a_prefix == b_prefix && a.name != b.name) return LessByNames(a, b);
        // Otherwise one number decides without a branch: the prefixes, and
        // for one name offset (one name) the numbers' rank and the place.
        const std::uint64_t a_rest = std::uint64_t{a.tail_rank} << 32 | a.export_index;
        const std::uint64_t b_rest = std::uint64_t{b.tail_rank} << 32 | b.export_index;
        return (a_prefix < b_prefix) | ((a_prefix == b_prefix) & (a_rest < b_rest));
    }
    bool LessByNames(const ExportKey& a, const ExportKey& b) const;

    void Prefetch(std::uint32_t i) const {
        __builtin_prefetch(name_table.data() + 4 * std::size_t{i});
        __builtin_prefetch(ordinal_table.data() + 2 * std::size_t{i});
    }

    FileExcerpts text;
    std::int64_t size;
    std::int32_t delta = 0;
    // The tables' bytes in `text`: each is one marked range, so its bytes lie
    // together there.
    std::span<const std::uint8_t> name_table;
    std::span<const std::uint8_t> ordinal_table;
    // The numbers after each name depend only on its ordinal index: they are
    // made once per index in use. Equal tails share a rank, which orders them.
    std::vector<char> tails;
    std::vector<std::uint8_t> tail_sizes;
    std::vector<std::uint32_t> tail_rank;
    std::vector<std::uint32_t> order;
};

// Ranks the tails of the ordinal indexes in `used` and sorts the exports in
// runs of kSortRun into `order`.
void OrderExports(ExportDirectory& table, const std::vector<bool>& used, std::size_t count);

}  // namespace tarvix::pe
