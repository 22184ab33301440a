#pragma once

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

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool LessIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tarvix::pe
