/*
 * Pins down how text becomes a 32-bit signed integer and how a value becomes a fixed-width hex
 * field. Tables of cases feed parameterized tests: one suite compares the parsed value, the other
 * the reason a text is accepted or refused. The two tables share many texts, so a change to the
 * accepted syntax or range usually has to be made in both. The hex formatting is checked directly,
 * without a table.
 */
#include "integer_text.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace tarvix {
namespace {

struct TextCase {
    const char* text;
    // Empty means the text must be rejected, which keeps a failure distinct from a valid zero such
    // as "-0".
    std::optional<std::int32_t> value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class IntegerFromTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(IntegerFromTextTest, Reads) {
    EXPECT_EQ(IntegerFromText(GetParam().text), GetParam().value);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Accepted, IntegerFromTextTest, ::testing::Values(
    TextCase{"4096", 4096}, TextCase{"$1000", 4096}, TextCase{"$00001000", 4096},
    TextCase{" $1000", 4096}, TextCase{"0x1000", 4096}, TextCase{"0X1000", 4096},
    TextCase{"x1000", 4096}, TextCase{"X1000", 4096}, TextCase{"+4096", 4096},
    TextCase{"012", 12}, TextCase{"-2147483648", INT32_MIN}, TextCase{"2147483647", INT32_MAX},
    TextCase{"$FFFFFFFF", -1}, TextCase{"$80000000", INT32_MIN}, TextCase{"$abcdef", 0xABCDEF},
    TextCase{"$000000000001", 1}, TextCase{"-0", 0}, TextCase{"   7", 7}), ::tarvix::testing::CaseName());

// Leading spaces are accepted, but a tab or a trailing space is not. A sign goes with decimal
// digits only, and a prefix needs at least one digit after it.
INSTANTIATE_TEST_SUITE_P(Rejected, IntegerFromTextTest, ::testing::Values(
    TextCase{"$1000 ", std::nullopt}, TextCase{"- 5", std::nullopt}, TextCase{"-$10", std::nullopt},
    TextCase{"+0x10", std::nullopt}, TextCase{"$", std::nullopt}, TextCase{"0x", std::nullopt},
    TextCase{"", std::nullopt}, TextCase{"   ", std::nullopt}, TextCase{"12a", std::nullopt},
    TextCase{"$100000000", std::nullopt}, TextCase{"2147483648", std::nullopt},
    TextCase{"-2147483649", std::nullopt}, TextCase{"+", std::nullopt}, TextCase{"-", std::nullopt},
    TextCase{"\t5", std::nullopt}, TextCase{"$G", std::nullopt}, TextCase{"0x-1", std::nullopt},
    TextCase{"99999999999999999999", std::nullopt}), ::tarvix::testing::CaseName());
// clang-format on

struct StatusCase {
    const char* text;
    // The range depends on the notation: "$FFFFFFFF" is an integer because hex fills the 32 bits
    // as a pattern (-1), while decimal "4294967295" is out of range.
    IntegerTextStatus status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class CheckIntegerTextTest : public ::testing::TestWithParam<StatusCase> {};

// A number too large for 32 bits is told apart from a text that is no number;
// a stray character anywhere makes it no number, however long it is.
TEST_P(CheckIntegerTextTest, TellsWhyATextIsRejected) {
    EXPECT_EQ(CheckIntegerText(GetParam().text), GetParam().status);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, CheckIntegerTextTest, ::testing::Values(
    StatusCase{"2147483647", IntegerTextStatus::kInteger},
    StatusCase{"-2147483648", IntegerTextStatus::kInteger},
    StatusCase{"$FFFFFFFF", IntegerTextStatus::kInteger},
    StatusCase{"2147483648", IntegerTextStatus::kOutOfRange},
    StatusCase{"4294967295", IntegerTextStatus::kOutOfRange},
    StatusCase{"-2147483649", IntegerTextStatus::kOutOfRange},
    StatusCase{"99999999999999999999", IntegerTextStatus::kOutOfRange},
    StatusCase{"$100000000", IntegerTextStatus::kOutOfRange},
    StatusCase{"0x123456789ABCDEF0", IntegerTextStatus::kOutOfRange},
    StatusCase{"99999999999999999999x", IntegerTextStatus::kNotAnInteger},
    StatusCase{"$1000000000G", IntegerTextStatus::kNotAnInteger},
    StatusCase{"12a", IntegerTextStatus::kNotAnInteger},
    StatusCase{"", IntegerTextStatus::kNotAnInteger}), ::tarvix::testing::CaseName());
// clang-format on

TEST(HexFieldText, EightUppercaseDigits) {
    EXPECT_EQ(HexFieldText(4096), "$00001000");
    // Five significant digits, so three zeros pad the field to eight.
    EXPECT_EQ(HexFieldText(0x4F800), "$0004F800");
    EXPECT_EQ(HexFieldText(0), "$00000000");
    EXPECT_EQ(HexFieldText(0xFFFFFFFF), "$FFFFFFFF");
}

}  // namespace
}  // namespace tarvix
