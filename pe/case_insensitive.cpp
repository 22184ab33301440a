/*
 * Byte-by-byte equality and ordering through FoldCase, with no folded copies made.
 */
#include "case_insensitive.h"

#include <algorithm>

namespace tarvix::pe {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Without the size check, std::equal would run past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return FoldCase(x) == FoldCase(y);
           });
}

bool LessIgnoringCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Where char is signed, 0x80 would otherwise sort before 'a'.
        return static_cast<unsigned char>(FoldCase(x)) < static_cast<unsigned char>(FoldCase(y));
    });
}

}  // namespace tarvix::pe
