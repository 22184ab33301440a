// What each kind of instruction does to the traversal: a row per instruction,
// decoded by Zydis from its bytes.
#include "instruction_effects.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "x86_decoder.h"

namespace tarvix::check {
namespace {

// An absolute address, where an operand needs one.
#define ADDRESS 0x10, 0x10, 0x40, 0x00

// Rows fill these fields by position, so a new field belongs at the end, with a default. A row
// that gives only a name and bytes still makes a full claim: it falls through, is plausible,
// touches no memory and leaves the return address alone.
struct EffectCase {
    const char* name;
    // Exactly one instruction, prefixes and operands included. The test compares the decoded
    // length with this size, so a stray or missing byte fails the row instead of testing something
    // else.
    std::vector<std::uint8_t> bytes;
    // Independent of implausible: the Iretd row expects kReturn and true together.
    Flow flow = Flow::kFallsThrough;
    bool implausible = false;
    // Zero also covers an operand that is encoded but never accessed, as in LEA and the long NOP.
    // Sizes are those of 32-bit code: FLDENV loads seven 4-byte fields, 28 bytes, and FRSTOR adds
    // eight 10-byte registers, 108. LES reads a 4-byte offset and a 2-byte selector, 6.
    std::uint32_t memory_size = 0;  // bytes the memory operand covers
    // Set when the instruction removes or replaces the value at the top of the stack. Reading it
    // is not enough: XCHG [ESP],EAX counts, MOV EAX,[ESP] does not.
    bool takes_return_address = false;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside
// EffectCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const EffectCase& c, std::ostream* os) {
    *os << c.name;
}

// ADDRESS expands to four list elements, the little-endian form of 00401010. In JmpThroughATable,
// FF 24 announces an SIB byte, 85 selects EAX*4 with no base, and ADDRESS is the displacement:
// seven bytes in all, reading one 4-byte target, hence the size of 4.
const EffectCase kCases[] = {
    // Flow.
    {"MovRegisterRegister", {0x89, 0xD8}},
    {"Jz", {0x74, 0x05}, Flow::kBranch},
    {"JzNear", {0x0F, 0x84, 0, 1, 0, 0}, Flow::kBranch},
    {"Loop", {0xE2, 0xFE}, Flow::kBranch},
    {"Jecxz", {0xE3, 0x02}, Flow::kBranch},
    {"JmpShort", {0xEB, 0x05}, Flow::kJump},
    {"JmpNear", {0xE9, 0, 1, 0, 0}, Flow::kJump},
    {"JmpThroughATable", {0xFF, 0x24, 0x85, ADDRESS}, Flow::kJumpMemory, false, 4},
    {"JmpThroughAnImportSlot", {0xFF, 0x25, ADDRESS}, Flow::kJumpMemory, false, 4},
    {"JmpRegister", {0xFF, 0xE6}, Flow::kJumpRegister},
    {"Call", {0xE8, 0, 1, 0, 0}, Flow::kCall},
    {"CallThroughAnImportSlot", {0xFF, 0x15, ADDRESS}, Flow::kCallIndirect, false, 4},
    {"CallRegister", {0xFF, 0xD0}, Flow::kCallIndirect},
    {"CallMethod", {0xFF, 0x50, 0x08}, Flow::kCallIndirect, false, 4},
    {"Ret", {0xC3}, Flow::kReturn},
    {"RetPopping", {0xC2, 0x08, 0x00}, Flow::kReturn},
    {"Int3", {0xCC}, Flow::kStop},
    {"Ud2", {0x0F, 0x0B}, Flow::kStop},
    // Memory operands, each at its own size.
    {"MovFromAddressByte", {0xA0, ADDRESS}, Flow::kFallsThrough, false, 1},
    {"MovFromAddress", {0xA1, ADDRESS}, Flow::kFallsThrough, false, 4},
    {"MovWordFromAddress", {0x66, 0x8B, 0x0D, ADDRESS}, Flow::kFallsThrough, false, 2},
    {"FildM16", {0xDF, 0x05, ADDRESS}, Flow::kFallsThrough, false, 2},
    {"FldcwM16", {0xD9, 0x2D, ADDRESS}, Flow::kFallsThrough, false, 2},
    {"FldM32", {0xD9, 0x05, ADDRESS}, Flow::kFallsThrough, false, 4},
    {"FldM64", {0xDD, 0x05, ADDRESS}, Flow::kFallsThrough, false, 8},
    {"FmulM64BesideABase", {0xDC, 0x8B, ADDRESS}, Flow::kFallsThrough, false, 8},
    {"FildM64", {0xDF, 0x2D, ADDRESS}, Flow::kFallsThrough, false, 8},
    {"FldM80", {0xDB, 0x2D, ADDRESS}, Flow::kFallsThrough, false, 10},
    {"FstpM80", {0xDB, 0x3D, ADDRESS}, Flow::kFallsThrough, false, 10},
    {"Fbld", {0xDF, 0x25, ADDRESS}, Flow::kFallsThrough, false, 10},
    {"Fbstp", {0xDF, 0x35, ADDRESS}, Flow::kFallsThrough, false, 10},
    {"Fldenv", {0xD9, 0x25, ADDRESS}, Flow::kFallsThrough, false, 28},
    {"Fnstenv", {0xD9, 0x35, ADDRESS}, Flow::kFallsThrough, false, 28},
    {"Frstor", {0xDD, 0x25, ADDRESS}, Flow::kFallsThrough, false, 108},
    {"Fnsave", {0xDD, 0x35, ADDRESS}, Flow::kFallsThrough, false, 108},
    {"LeaReadsNothing", {0x8D, 0x05, ADDRESS}},
    {"NopWithOperandReadsNothing", {0x0F, 0x1F, 0x05, ADDRESS}},
    // Instructions compilers do not emit in user-mode code.
    {"InAl", {0xE4, 0x10}, Flow::kFallsThrough, true},
    {"OutDx", {0xEE}, Flow::kFallsThrough, true},
    {"Insb", {0x6C}, Flow::kFallsThrough, true},
    {"Outsd", {0x6F}, Flow::kFallsThrough, true},
    {"Hlt", {0xF4}, Flow::kFallsThrough, true},
    {"Cli", {0xFA}, Flow::kFallsThrough, true},
    {"Sti", {0xFB}, Flow::kFallsThrough, true},
    {"Lgdt", {0x0F, 0x01, 0x15, ADDRESS}, Flow::kFallsThrough, true, 6},
    {"Wrmsr", {0x0F, 0x30}, Flow::kFallsThrough, true},
    {"MovToControlRegister", {0x0F, 0x22, 0xC0}, Flow::kFallsThrough, true},
    {"MovFromDebugRegister", {0x0F, 0x21, 0xC0}, Flow::kFallsThrough, true},
    {"Iretd", {0xCF}, Flow::kReturn, true},
    {"Int1", {0xF1}, Flow::kFallsThrough, true},
    {"Arpl", {0x63, 0xC0}, Flow::kFallsThrough, true},
    {"Bound", {0x62, 0x05, ADDRESS}, Flow::kFallsThrough, true, 8},
    {"Into", {0xCE}, Flow::kFallsThrough, true},
    {"Daa", {0x27}, Flow::kFallsThrough, true},
    {"Das", {0x2F}, Flow::kFallsThrough, true},
    {"Aaa", {0x37}, Flow::kFallsThrough, true},
    {"Aas", {0x3F}, Flow::kFallsThrough, true},
    {"Aam", {0xD4, 0x0A}, Flow::kFallsThrough, true},
    {"Aad", {0xD5, 0x0A}, Flow::kFallsThrough, true},
    {"Salc", {0xD6}, Flow::kFallsThrough, true},
    {"FarJmpImmediate", {0xEA, 1, 2, 3, 4, 5, 6}, Flow::kJumpMemory, true},
    {"FarCallImmediate", {0x9A, 1, 2, 3, 4, 5, 6}, Flow::kCallIndirect, true},
    {"FarRet", {0xCB}, Flow::kReturn, true},
    {"Les", {0xC4, 0x05, ADDRESS}, Flow::kFallsThrough, true, 6},
    {"Lds", {0xC5, 0x05, ADDRESS}, Flow::kFallsThrough, true, 6},
    {"Lss", {0x0F, 0xB2, 0x05, ADDRESS}, Flow::kFallsThrough, true, 6},
    {"MovFromSegmentRegister", {0x8C, 0xD8}, Flow::kFallsThrough, true},
    {"MovToSegmentRegister", {0x8E, 0xD8}, Flow::kFallsThrough, true},
    {"PushCs", {0x0E}, Flow::kFallsThrough, true},
    {"PushEs", {0x06}, Flow::kFallsThrough, true},
    {"PopDs", {0x1F}, Flow::kFallsThrough, true},
    {"PushFs", {0x0F, 0xA0}, Flow::kFallsThrough, true},
    {"PopGs", {0x0F, 0xA9}, Flow::kFallsThrough, true},
    {"SixteenBitAddressing", {0x67, 0x8B, 0x00}, Flow::kFallsThrough, true, 4},
    {"Ud1", {0x0F, 0xB9, 0xC0}, Flow::kFallsThrough, true},
    // ... and look-alikes that compilers do emit.
    {"ReadThroughFs", {0x64, 0xA1, 0, 0, 0, 0}, Flow::kFallsThrough, false, 4},
    {"PushEbp", {0x55}},
    {"Pusha", {0x60}},
    {"Int2E", {0xCD, 0x2E}},
    {"Cpuid", {0x0F, 0xA2}},
    {"Rdtsc", {0x0F, 0x31}},
    {"Fwait", {0x9B}},
    {"Enter", {0xC8, 0x10, 0x00, 0x00}},
    // At a callee's entry: the return address leaves the stack.
    {"PopEcx", {0x59}, Flow::kFallsThrough, false, 0, true},
    {"PopToMemory", {0x8F, 0x05, ADDRESS}, Flow::kFallsThrough, false, 4, true},
    {"XchgWithTheReturnAddress", {0x87, 0x04, 0x24}, Flow::kFallsThrough, false, 4, true},
    {"MovFromTheReturnAddress", {0x8B, 0x04, 0x24}, Flow::kFallsThrough, false, 4},
};

// Holds no state; it only ties the parameter type to the suite, so each row runs and fails as a
// test of its own.
class InstructionEffectTest : public ::testing::TestWithParam<EffectCase> {};

// Decodes the row twice, with operands and without, and holds both results to the same
// expectations, so that EffectOf cannot depend on which decoding it was given.
TEST_P(InstructionEffectTest, MatchesTheTable) {
    const EffectCase& c = GetParam();
    const X86Decoder decoder(false);
    ZydisDecodedInstruction instruction;
    // Sized for the longest operand list Zydis can produce, so no row can overrun it.
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // ASSERT, not EXPECT: both outputs are uninitialised locals, and everything below reads them.
    ASSERT_TRUE(decoder.DecodeFull(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()),
                                   instruction, operands));
    // Catches a mistyped row. FldM32, for example, is opcode, ModRM and four address bytes, so it
    // must decode as 6.
    ASSERT_EQ(instruction.length, c.bytes.size());
    // Takes the instruction without its operands, which is what lets the same call be repeated on
    // the operand-free decoding below.
    const InstructionEffect effect = EffectOf(instruction);
    EXPECT_EQ(effect.flow, c.flow);
    // The streamed text is evaluated only when the expectation fails.
    EXPECT_EQ(effect.implausible, c.implausible) << ImplausibleBecause(instruction);
    // Needs the operand list, so this is the one expectation with no counterpart after the second
    // decoding.
    EXPECT_EQ(MemoryOperandSize(instruction, operands), c.memory_size);
    EXPECT_EQ(effect.takes_return_address, c.takes_return_address);
    // The traversal decodes without operands, in Zydis's minimal mode.
    ZydisDecodedInstruction lean;
    // A rule in EffectOf that relied on something only the full decoding fills in would pass above
    // and fail from here on.
    ASSERT_TRUE(decoder.Decode(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()), lean));
    const InstructionEffect lean_effect = EffectOf(lean);
    EXPECT_EQ(lean_effect.flow, c.flow);
    EXPECT_EQ(lean_effect.implausible, c.implausible);
    EXPECT_EQ(lean_effect.takes_return_address, c.takes_return_address);
}

// TEST_P alone runs nothing; this line turns each row of kCases into a test, so adding a row is
// enough to add one. GoogleTest requires the generated names to be unique.
INSTANTIATE_TEST_SUITE_P(Instructions, InstructionEffectTest, ::testing::ValuesIn(kCases),
                         ::tarvix::testing::CaseName());

}  // namespace
}  // namespace tarvix::check
