#include "case_insensitive.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarvix::pe {
namespace {

struct CompareCase {
    const char* a;
    const char* b;
    bool equal;
    bool less;  // a before b
};

void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << c.a << " vs " << c.b;
}

class CaseInsensitiveTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CaseInsensitiveTest, EqualAndLess) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(LessIgnoringCase(c.a, c.b), c.less);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, CaseInsensitiveTest, ::testing::Values(
    CompareCase{"KERNEL32.dll", "kernel32.DLL", true, false},
    CompareCase{"", "", true, false},
    CompareCase{"Alpha", "beta", false, true},
    CompareCase{"beta", "Alpha", false, false},
    CompareCase{"abc", "ABCD", false, true},
    CompareCase{"_x", "A", false, true},        // punctuation between Z and a sorts before letters
    CompareCase{"[", "Z", false, true},         // and so does [
    CompareCase{"a\t1", "a1", false, true},     // the TAB of an export line sorts before any name byte
    CompareCase{"\xC4", "\xE4", false, true},   // non-ASCII bytes are not folded
    CompareCase{"\xE4", "z", false, false}      // and compare as unsigned bytes
), ::tarvix::testing::CaseName());
// clang-format on

}  // namespace
}  // namespace tarvix::pe
