#pragma once

#include <cstdint>
#include <string_view>

// Comparison of the import library names and export lines: ASCII letters
// compare without regard to case (A-Z fold to a-z); every other byte compares
// by its unsigned value. Folding to lower case puts '_' and the other
// punctuation between 'Z' and 'a' before the letters, as Windows' own
// case-insensitive collation does.
namespace tarvix::pe {

constexpr char FoldCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The eight bytes of `word` folded alike, without a branch per byte.
constexpr std::uint64_t FoldCaseWord(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    // The high bit of each byte from 'A' to 'Z' (and not above 0x7F).
    const std::uint64_t low7 = word & ~kHigh;
    const std::uint64_t upper =
        (low7 + (0x80 - 'A') * kOnes) & ~(low7 + (0x80 - 'Z' - 1) * kOnes) & ~word & kHigh;
    return word | upper >> 2;  // 0x20: to lower case
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool LessIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tarvix::pe
