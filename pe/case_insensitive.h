#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// `text` with its ASCII letters folded: a key for hashing names without case.
std::string FoldedKey(std::string_view text);

// Sorts `items` by the text that `text_of` gives for each, ignoring case;
// items of equal text keep their order. Each text is folded once, so the
// comparisons are plain byte comparisons (unsigned, as LessIgnoringCase).
template <typename T, typename TextOf>
void SortIgnoringCase(std::vector<T>& items, TextOf text_of) {
    std::size_t total = 0;
    for (const auto& item : items) total += std::string_view(text_of(item)).size();
    std::string folded;  // all keys, one after the other
    folded.reserve(total);
    for (const auto& item : items) {
        for (const char c : std::string_view(text_of(item))) folded += FoldCase(c);
    }
    std::vector<std::pair<std::string_view, std::size_t>> keys;
    keys.reserve(items.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t size = std::string_view(text_of(items[i])).size();
        keys.emplace_back(std::string_view(folded).substr(at, size), i);
        at += size;
    }
    std::sort(keys.begin(), keys.end());  // the index breaks ties: a stable order
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
    items.swap(sorted);
}

}  // namespace tarvix::pe
