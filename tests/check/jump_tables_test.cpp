/*
 * Checks how many entries BoundFromGuard grants a jump table, judging by the instructions that run
 * before the indirect jump. Each case holds raw bytes, which the test decodes, puts in
 * newest-first order and passes on together with the decoded jump. The resulting entry count and
 * index table address must both match. Cases that nearly look like a bounds check expect zero,
 * since a wrong bound is worse than none for a caller that reads table entries as code addresses.
 */
#include "jump_tables.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "test_support.h"
#include "x86_decoder.h"

namespace tarvix::check {
namespace {

using Bytes = std::vector<std::uint8_t>;

// JMP [index*4+00401020].
const Bytes kJumpEax = {0xFF, 0x24, 0x85, 0x20, 0x10, 0x40, 0x00};
// Only the SIB byte differs from kJumpEax: 8D selects ECX as the index where 85 selects EAX.
const Bytes kJumpEcx = {0xFF, 0x24, 0x8D, 0x20, 0x10, 0x40, 0x00};
// JA leaves when the index is above the limit, so falling through allows the limit itself: CMP
// EAX,3 leaves 0 to 3, four entries.
const Bytes kJa = {0x77, 0x10};
// JAE leaves on equality too, so the same compare leaves 0 to 2, three entries.
const Bytes kJae = {0x73, 0x10};

struct Case {
    const char* name;
    std::vector<Bytes> before;  // the run's instructions before the jump, oldest first
    Bytes jump;
    // Zero means no bound was found. A limit of 0FFF gives 4096 entries, while 2000 is refused as
    // too many.
    std::uint32_t entries;
    // Set where a byte table translates the index first; entries then counts the compared values,
    // 0 to 5 making 6.
    std::uint32_t index_table = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class JumpTableBoundTest : public ::testing::TestWithParam<Case> {};

TEST_P(JumpTableBoundTest, ReadsTheCompilersBoundsCheck) {
    const Case& c = GetParam();
    const X86Decoder decoder(false);
    auto decode = [&](const Bytes& bytes) {
        DecodedInstruction decoded;
        // EXPECT, because ASSERT returns void and cannot be used in a lambda that returns a value.
        EXPECT_TRUE(decoder.DecodeFull(bytes.data(), static_cast<std::int64_t>(bytes.size()),
                                       decoded.instruction, decoded.operands));
        return decoded;
    };
    std::vector<DecodedInstruction> newest_first;
    // Walks backwards, so element 0 is the instruction just before the jump: MOVZX, JA, CMP for
    // ByteComparedThenWidened.
    for (auto it = c.before.rbegin(); it != c.before.rend(); ++it)
        newest_first.push_back(decode(*it));
    const JumpTableBound bound = BoundFromGuard(decode(c.jump), newest_first);
    EXPECT_EQ(bound.entries, c.entries);
    EXPECT_EQ(bound.index_table_address, c.index_table);
}

// The near misses each break one link. A load into EAX after the check replaces the checked value,
// TEST replaces the flags JA reads, and falling through JB proves only a lower limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, JumpTableBoundTest,
    ::testing::Values(Case{"CompareAndJumpAbove", {{0x83, 0xF8, 0x03}, kJa}, kJumpEax, 4},
                    Case{"CompareAndJumpAboveOrEqual", {{0x83, 0xF8, 0x03}, kJae}, kJumpEax, 3},
                    // GCC: CMP CL,5A; JA; MOVZX ECX,CL.
                    Case{"ByteComparedThenWidened",
                         {{0x80, 0xF9, 0x5A}, kJa, {0x0F, 0xB6, 0xC9}},
                         kJumpEcx,
                         0x5B},
                    // MSVC and Delphi: CMP EAX,5; JA; MOVZX EAX,BYTE [EAX+00401100].
                    Case{"SparseCasesThroughAByteTable",
                         {{0x83, 0xF8, 0x05}, kJa, {0x0F, 0xB6, 0x80, 0x00, 0x11, 0x40, 0x00}},
                         kJumpEax,
                         6,
                         0x00401100},
                    Case{"OtherInstructionsBetween",
                         {{0x83, 0xF8, 0x03}, kJa, {0x8B, 0x16}},  // MOV EDX,[ESI]
                         kJumpEax,
                         4},
                    Case{"LargeUnsignedLimit",
                         {{0x3D, 0xFF, 0x0F, 0x00, 0x00}, kJa},  // CMP EAX,0FFF
                         kJumpEax,
                         4096},
                    // Near misses: no bound.
                    Case{"AnotherRegisterCompared", {{0x83, 0xFA, 0x03}, kJa}, kJumpEax, 0},
                    Case{"IndexWrittenAfterTheCheck",
                         {{0x83, 0xF8, 0x03}, kJa, {0x8B, 0x06}},  // MOV EAX,[ESI]
                         kJumpEax,
                         0},
                    Case{"FlagsOfAnotherInstruction",
                         {{0x83, 0xF8, 0x03}, {0x85, 0xD2}, kJa},  // TEST EDX,EDX between
                         kJumpEax,
                         0},
                    Case{"JumpBelowIsNoBound", {{0x83, 0xF8, 0x03}, {0x72, 0x10}}, kJumpEax, 0},
                    Case{"NoCheckAtAll", {{0x8B, 0x06}}, kJumpEax, 0},
                    Case{"TooManyEntries", {{0x3D, 0x00, 0x20, 0x00, 0x00}, kJa}, kJumpEax, 0},
                    Case{"ByteOfAnotherRegisterWidened",
                         {{0x80, 0xF9, 0x5A}, kJa, {0x0F, 0xB6, 0xCA}},  // MOVZX ECX,DL
                         kJumpEcx,
                         0},
                    Case{"NotScaledByFour",
                         {{0x83, 0xF8, 0x03}, kJa},
                         {0xFF, 0x24, 0x45, 0x20, 0x10, 0x40, 0x00},  // JMP [EAX*2+...]
                         0}),
    ::tarvix::testing::CaseName());

}  // namespace
}  // namespace tarvix::check
