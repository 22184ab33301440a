/*
 * Checks the x87 decoder against byte sequences with known text and length. One parameterised
 * fixture feeds whole instructions from the escape byte on, the other feeds only operands, from
 * the ModR/M byte on. A ByteReader wraps the byte list of a case, so the end of the list is the
 * end of the code, and shortening a list is how truncation is tested. The plain tests cover
 * outputs that must survive a refusal, reads past either end and reuse of the same output
 * variables.
 */
#include "x87_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "test_support.h"

namespace tarvix::x87 {
namespace {

struct DecodeCase {
    std::vector<std::uint8_t> bytes;
    const char* text;  // nullptr: not recognised
    // Compared only for rows with a text; rows with nullptr are held to the fixed 2 in the test
    // body, whatever stands here.
    std::int32_t length;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DecodeCase. Without the cast to int a std::uint8_t would be printed as a character.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    for (auto b : c.bytes) *os << std::hex << std::uppercase << int(b) << ' ';
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, TextAndLength) {
    const DecodeCase& c = GetParam();
    const ByteReader code(c.bytes);
    // Both outputs start with values that no case expects, so a return that left them unset would
    // fail the comparisons.
    std::string text = "stale";
    std::int32_t length = 99;
    const bool recognised = DecodeInstruction(code, 0, text, length);
    if (c.text == nullptr) {
        EXPECT_FALSE(recognised);
        EXPECT_EQ(text, "");
        EXPECT_EQ(length, 2);
        // Refusal looks different in the two functions: 0 here, but false with a length of 2 from
        // DecodeInstruction.
        EXPECT_EQ(InstructionLength(code, 0), 0);
    } else {
        EXPECT_TRUE(recognised);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(InstructionLength(code, 0), c.length);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(RegisterForms, DecodeTest, ::testing::Values(
    DecodeCase{{0x9B, 0xD9}, nullptr, 2},
    DecodeCase{{0x66, 0xD9}, nullptr, 2},
    DecodeCase{{0x00, 0x00}, nullptr, 2},
    DecodeCase{{0xD9, 0xC0}, "FLD ST(0),ST(0)", 2},
    DecodeCase{{0xD8, 0xC3}, "FADD ST(0),ST(3)", 2},
    DecodeCase{{0xDC, 0xC3}, "FADD ST(0),ST(3)", 2},
    DecodeCase{{0xDE, 0xC1}, "FADDP ST(0),ST(1)", 2},
    DecodeCase{{0xDD, 0xC1}, "FFREE ST(0),ST(1)", 2},
    DecodeCase{{0xDD, 0xD8}, "FSTP ST(0),ST(0)", 2},
    DecodeCase{{0xDC, 0xE9}, "FSUB ST(0),ST(1)", 2},
    DecodeCase{{0xDC, 0xE1}, "FSUBR ST(0),ST(1)", 2},
    DecodeCase{{0xDE, 0xF9}, "FDIVP ST(0),ST(1)", 2},
    DecodeCase{{0xD8, 0xFF}, "FDIVR ST(0),ST(7)", 2},
    DecodeCase{{0xDA, 0xD7}, "FCMOVBE ST(0),ST(7)", 2},
    DecodeCase{{0xDB, 0xF5}, "FCOMI ST(0),ST(5)", 2},
    DecodeCase{{0xDF, 0xE8}, "FUCOMIP ST(0),ST(0)", 2},
    DecodeCase{{0xDA, 0xE9}, "FUCOMPP", 2},
    DecodeCase{{0xDA, 0xE8}, nullptr, 2},
    DecodeCase{{0xDA, 0xEA}, nullptr, 2},
    DecodeCase{{0xDA, 0xE0}, nullptr, 2},
    DecodeCase{{0xDE, 0xD9}, "FCOMPP", 2},
    DecodeCase{{0xDE, 0xD8}, nullptr, 2},
    DecodeCase{{0xDE, 0xD0}, nullptr, 2},
    DecodeCase{{0xD9, 0xD0}, "FNOP", 2},
    DecodeCase{{0xD9, 0xD1}, nullptr, 2},
    DecodeCase{{0xD9, 0xDF}, nullptr, 2},
    DecodeCase{{0xD9, 0xE2}, nullptr, 2},
    DecodeCase{{0xD9, 0xE3}, nullptr, 2},
    DecodeCase{{0xD9, 0xE6}, nullptr, 2},
    DecodeCase{{0xD9, 0xE7}, nullptr, 2},
    DecodeCase{{0xD9, 0xEF}, nullptr, 2},
    DecodeCase{{0xD9, 0xE0}, "FCHS", 2},
    DecodeCase{{0xD9, 0xE5}, "FXAM", 2},
    DecodeCase{{0xD9, 0xEE}, "FLDZ", 2},
    DecodeCase{{0xD9, 0xF7}, "FINCSTP", 2},
    DecodeCase{{0xD9, 0xFF}, "FCOS", 2},
    DecodeCase{{0xDB, 0xE2}, "FCLEX", 2},
    DecodeCase{{0xDB, 0xE3}, "FINIT", 2},
    DecodeCase{{0xDB, 0xE0}, nullptr, 2},
    DecodeCase{{0xDB, 0xE4}, nullptr, 2},
    DecodeCase{{0xDB, 0xF8}, nullptr, 2},
    DecodeCase{{0xDF, 0xE0}, "FSTSW AX", 2},
    DecodeCase{{0xDF, 0xE1}, nullptr, 2},
    DecodeCase{{0xDF, 0xC0}, nullptr, 2},
    DecodeCase{{0xDF, 0xFF}, nullptr, 2},
    DecodeCase{{0xDD, 0xC8}, nullptr, 2}), ::tarvix::testing::CaseName());

// In DC 4E 08 the ModR/M byte 4E is mod 1, reg 1, rm 6: reg selects FMUL, and the operand is ESI
// plus one displacement byte, three bytes in total. Among the truncated rows, D9 45 lacks its
// disp8, D9 05 has three of four disp32 bytes, D9 04 lacks its SIB byte, and D9 84 88 again has
// only three displacement bytes.
INSTANTIATE_TEST_SUITE_P(MemoryForms, DecodeTest, ::testing::Values(
    DecodeCase{{0xD9, 0x00}, "FLD [EAX]", 2},
    DecodeCase{{0xDD, 0x00}, "FLD [EAX]", 2},
    DecodeCase{{0xDB, 0x28}, "FLD [EAX]", 2},
    DecodeCase{{0xDF, 0x28}, "FILD [EAX]", 2},
    DecodeCase{{0xDF, 0x38}, "FISTP [EAX]", 2},
    DecodeCase{{0xDC, 0x4E, 0x08}, "FMUL [ESI+8]", 3},
    DecodeCase{{0xD9, 0x44, 0x24, 0x04}, "FLD [ESP+4]", 4},
    DecodeCase{{0xDD, 0x5D, 0xF8}, "FSTP [EBP-8]", 3},
    DecodeCase{{0xD9, 0x38}, "FSTCW [EAX]", 2},
    DecodeCase{{0xDD, 0x38}, "FSTSW [EAX]", 2},
    DecodeCase{{0xDD, 0x30}, "FSAVE [EAX]", 2},
    DecodeCase{{0xD9, 0x30}, "FSTENV [EAX]", 2},
    DecodeCase{{0xDA, 0x06}, "FIADD [ESI]", 2},
    DecodeCase{{0xDE, 0x3F}, "FIDIVR [EDI]", 2},
    DecodeCase{{0xD8, 0x1B}, "FCOMP [EBX]", 2},
    // Dashes of the memory-form table: false before any operand byte is needed.
    DecodeCase{{0xD9, 0x08}, nullptr, 2},
    DecodeCase{{0xDB, 0x20}, nullptr, 2},
    DecodeCase{{0xDB, 0x30}, nullptr, 2},
    DecodeCase{{0xDD, 0x28}, nullptr, 2},
    DecodeCase{{0xDF, 0x08}, nullptr, 2},
    DecodeCase{{0xDB, 0x0C, 0x24}, nullptr, 2},
    // An operand that would reach past the end answers false.
    DecodeCase{{0xD9, 0x45}, nullptr, 2},
    DecodeCase{{0xD9, 0x05, 0x00, 0x10, 0x40}, nullptr, 2},
    DecodeCase{{0xD9, 0x04}, nullptr, 2},
    DecodeCase{{0xD9, 0x84, 0x88, 0xF8, 0xFF, 0xFF}, nullptr, 2}), ::tarvix::testing::CaseName());
// clang-format on

struct OperandCase {
    std::vector<std::uint8_t> bytes;  // from the ModR/M byte on
    const char* text;
    // SIB and displacement bytes, without the ModR/M byte: 44 24 08 adds 1 + 1 = 2, a lone 00 adds
    // nothing.
    std::int32_t added;
};

void PrintTo(const OperandCase& c, std::ostream* os) {
    for (auto b : c.bytes) *os << std::hex << std::uppercase << int(b) << ' ';
}

class OperandTest : public ::testing::TestWithParam<OperandCase> {};

TEST_P(OperandTest, AppendsTextAndAddsLength) {
    const OperandCase& c = GetParam();
    const ByteReader code(c.bytes);
    // These stand for what a caller has gathered already: the mnemonic, and 2 for the escape and
    // ModR/M bytes. Starting with content shows that the function appends and adds instead of
    // overwriting.
    std::string text = "FLD";
    std::int32_t length = 2;
    ASSERT_TRUE(DecodeMemoryOperand(code, 0, text, length));
    EXPECT_EQ(text, std::string("FLD") + c.text);
    EXPECT_EQ(length, 2 + c.added);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Examples, OperandTest, ::testing::Values(
    OperandCase{{0x00}, " [EAX]", 0},
    OperandCase{{0x38}, " [EAX]", 0},
    OperandCase{{0x05, 0x00, 0x10, 0x40, 0x00}, " [4198400]", 4},
    OperandCase{{0x05, 0xF8, 0xFF, 0xFF, 0xFF}, " [-8]", 4},
    OperandCase{{0x05, 0x00, 0x00, 0x00, 0x80}, " [-2147483648]", 4},
    OperandCase{{0x41, 0x10}, " [ECX+16]", 1},
    OperandCase{{0x45, 0xF8}, " [EBP-8]", 1},
    OperandCase{{0x45, 0x00}, " [EBP+0]", 1},
    OperandCase{{0x45, 0x80}, " [EBP-128]", 1},
    OperandCase{{0x45, 0x7F}, " [EBP+127]", 1},
    OperandCase{{0x85, 0xF8, 0xFF, 0xFF, 0xFF}, " [EBP+-8]", 4},
    OperandCase{{0x85, 0x00, 0x01, 0x00, 0x00}, " [EBP+256]", 4},
    OperandCase{{0x85, 0x00, 0x00, 0x00, 0x00}, " [EBP+0]", 4},
    OperandCase{{0x04, 0x24}, " [ESP]", 1},
    OperandCase{{0x44, 0x24, 0x08}, " [ESP+8]", 2},
    OperandCase{{0x4C, 0x24, 0xF8}, " [ESP-8]", 2},
    OperandCase{{0x04, 0x48}, " [ECX*2 +EAX]", 1},
    OperandCase{{0x04, 0xC8}, " [ECX*8 +EAX]", 1},
    OperandCase{{0x04, 0x20}, " [EAX]", 1},
    OperandCase{{0x04, 0x60}, " [EAX]", 1},
    OperandCase{{0x04, 0x05, 0x00, 0x10, 0x40, 0x00}, " [EAX+4198400]", 5},
    OperandCase{{0x04, 0x45, 0x00, 0x10, 0x40, 0x00}, " [EAX*2 +4198400]", 5},
    OperandCase{{0x04, 0x85, 0x00, 0x10, 0x40, 0x00}, " [EAX*4 +4198400]", 5},
    OperandCase{{0x04, 0xC5, 0x00, 0x10, 0x40, 0x00}, " [EAX*8 +4198400]", 5},
    OperandCase{{0x04, 0x25, 0x00, 0x10, 0x40, 0x00}, " [4198400]", 5},
    OperandCase{{0x44, 0x25, 0xF8}, " [EBP+-8]", 2},
    OperandCase{{0x44, 0x65, 0xF8}, " [EBP+-8]", 2},
    OperandCase{{0x44, 0x8D, 0x08}, " [ECX*4 +EBP+8]", 2},
    OperandCase{{0x44, 0x88, 0xF8}, " [ECX*4 +EAX-8]", 2},
    OperandCase{{0x44, 0x2D, 0x08}, " [EBP+EBP+8]", 2},
    OperandCase{{0x84, 0x88, 0xF8, 0xFF, 0xFF, 0xFF}, " [ECX*4 +EAX+-8]", 5},
    OperandCase{{0x84, 0x25, 0x10, 0x00, 0x00, 0x00}, " [EBP+16]", 5}), ::tarvix::testing::CaseName());
// clang-format on

TEST(DecodeMemoryOperand, RegisterOperandChangesNothing) {
    for (int modrm = 0xC0; modrm <= 0xFF; ++modrm) {
        // The five zero bytes are enough for a SIB byte and a disp32, so the refusal must come
        // from mod 3 and not from the end of the buffer.
        const std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(modrm), 0, 0, 0, 0, 0};
        std::string text = "FLD";
        std::int32_t length = 2;
        EXPECT_FALSE(DecodeMemoryOperand(ByteReader(bytes), 0, text, length));
        EXPECT_EQ(text, "FLD");
        // DecodeInstruction does not reset the length after a refused operand, so it depends on
        // this staying 2.
        EXPECT_EQ(length, 2);
    }
}

// 84 is mod 2 with rm 4, so a SIB byte and a disp32 follow; SIB 88 is scale 2, index 1, base 0,
// which gives ECX*4 and EAX. The length grows by 1 + 4, from 2 to 7, because the ModR/M byte is
// already counted.
TEST(DecodeMemoryOperand, ReadsNoByteBeyondTheLongestForm) {
    // ModR/M, SIB and disp32: six bytes in all; a seventh is never needed.
    const std::vector<std::uint8_t> bytes = {0x84, 0x88, 0x01, 0x00, 0x00, 0x00};
    std::string text;
    std::int32_t length = 2;
    EXPECT_TRUE(DecodeMemoryOperand(ByteReader(bytes), 0, text, length));
    EXPECT_EQ(text, " [ECX*4 +EAX+1]");
    EXPECT_EQ(length, 7);
}

TEST(ReadDWord, LittleEndianAndZeroPastTheEnd) {
    const std::vector<std::uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xAB};
    const ByteReader code(bytes);
    EXPECT_EQ(ReadDWord(code, 0), 0x12345678u);
    EXPECT_EQ(ReadDWord(code, 1), 0xAB123456u);
    // Only 12 and AB exist from offset 3 on; they fill the two low bytes.
    EXPECT_EQ(ReadDWord(code, 3), 0x0000AB12u);
    EXPECT_EQ(ReadDWord(code, 5), 0u);
    // The absent byte at -1 counts as zero in the lowest place, so 78, 56 and 34 each move up by
    // eight bits.
    EXPECT_EQ(ReadDWord(code, -1), 0x34567800u);
}

// Offset 2 still has two bytes available, so the second call passes the bounds check and is
// refused because 9B is no escape byte. The text left by the first call must be gone by then.
TEST(DecodeInstruction, CallAfterASuccessClearsTheState) {
    const std::vector<std::uint8_t> bytes = {0xD9, 0xC0, 0x9B, 0x00};
    const ByteReader code(bytes);
    std::string text;
    std::int32_t length = 0;
    ASSERT_TRUE(DecodeInstruction(code, 0, text, length));
    EXPECT_FALSE(DecodeInstruction(code, 2, text, length));
    EXPECT_EQ(text, "");
    EXPECT_EQ(length, 2);
}

// An instruction needs at least two bytes, so offset 1 is refused although one byte remains there.
TEST(DecodeInstruction, OffsetsOutsideTheBufferAnswerFalse) {
    const std::vector<std::uint8_t> bytes = {0xD9, 0xC0};
    const ByteReader code(bytes);
    std::string text;
    std::int32_t length = 0;
    EXPECT_FALSE(DecodeInstruction(code, -1, text, length));
    EXPECT_FALSE(DecodeInstruction(code, 1, text, length));
    EXPECT_FALSE(DecodeInstruction(code, 2, text, length));
    EXPECT_EQ(InstructionLength(code, 1), 0);
}

}  // namespace
}  // namespace tarvix::x87
