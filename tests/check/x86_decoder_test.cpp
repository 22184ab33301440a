// X86Decoder::Decode skips Zydis's semantic details (minimal mode) and lays
// instructions out from earlier decodings of the same opcode and ModR/M byte:
// every field the check reads must still be what a full decoding gives, on
// code and on the random bytes that data decodes as.
#include "x86_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

namespace tarvix::check {
namespace {

// The fields of a decoded instruction that the traversal and the judge read.
void ExpectSameFields(const ZydisDecodedInstruction& lean, const ZydisDecodedInstruction& full) {
    EXPECT_EQ(lean.length, full.length);
    EXPECT_EQ(lean.mnemonic, full.mnemonic);
    EXPECT_EQ(lean.machine_mode, full.machine_mode);
    EXPECT_EQ(lean.meta.category, full.meta.category);
    EXPECT_EQ(lean.meta.branch_type, full.meta.branch_type);
    EXPECT_EQ(lean.attributes & ZYDIS_ATTRIB_HAS_MODRM, full.attributes & ZYDIS_ATTRIB_HAS_MODRM);
    EXPECT_EQ(lean.opcode, full.opcode);
    EXPECT_EQ(lean.opcode_map, full.opcode_map);
    EXPECT_EQ(lean.operand_width, full.operand_width);
    EXPECT_EQ(lean.address_width, full.address_width);
    EXPECT_EQ(lean.raw.prefix_count, full.raw.prefix_count);
    EXPECT_EQ(std::memcmp(&lean.raw.modrm, &full.raw.modrm, sizeof lean.raw.modrm), 0);
    EXPECT_EQ(std::memcmp(&lean.raw.sib, &full.raw.sib, sizeof lean.raw.sib), 0);
    EXPECT_EQ(std::memcmp(&lean.raw.disp, &full.raw.disp, sizeof lean.raw.disp), 0);
    EXPECT_EQ(std::memcmp(&lean.raw.imm, &full.raw.imm, sizeof lean.raw.imm), 0);
}

class LeanDecodingTest : public ::testing::TestWithParam<bool> {};

TEST_P(LeanDecodingTest, GivesWhatAFullDecodingGives) {
    const bool long_mode = GetParam();
    const X86Decoder decoder(long_mode);
    // Random bytes, and bytes that start as common instructions do (prefixes,
    // two-byte opcodes, x87 escapes, ModR/M forms with SIB and displacement).
    constexpr std::array<std::uint8_t, 12> kLeads = {0x0F, 0x66, 0x67, 0xF2, 0xF3, 0x26,
                                                     0xD9, 0xDD, 0xFF, 0x8B, 0xC7, 0x40};
    std::mt19937 random(13);
    int decoded = 0;
    for (int i = 0; i < 200000; ++i) {
        std::array<std::uint8_t, 15> bytes;
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        if (i % 2 == 0) bytes[0] = kLeads[random() % kLeads.size()];
        ZydisDecodedInstruction lean;
        ZydisDecodedInstruction full;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const bool lean_ok = decoder.Decode(bytes.data(), bytes.size(), lean);
        const bool full_ok = decoder.DecodeFull(bytes.data(), bytes.size(), full, operands);
        ASSERT_EQ(lean_ok, full_ok) << "case " << i;
        if (!lean_ok) continue;
        ++decoded;
        ExpectSameFields(lean, full);
        if (HasFailure()) FAIL() << "case " << i;
    }
    EXPECT_GT(decoded, 100000);
}

// In 32-bit code an unprefixed instruction is laid out from the decoding of
// an earlier one with the same opcode and ModR/M byte. Every opcode of both
// maps, every ModR/M byte, SIB bytes of every base, random displacements and
// immediates, some cut short: each laid-out decoding must be Zydis's own.
TEST(ShapeDecodingTest, GivesWhatZydisGivesForEveryOpcodeAndModRM) {
    std::mt19937 random(17);
    int laid_out = 0;
    std::size_t shapes = 0;
    for (int opcode = 0; opcode < 512; ++opcode) {
        // A decoder of its own for each opcode: it keeps only so many shapes.
        const X86Decoder decoder(false, true);
        for (int modrm = 0; modrm < 256; ++modrm) {
            const bool sib = (modrm >> 6) != 3 && (modrm & 7) == 4;
            for (int variant = 0; variant < (sib ? 16 : 3); ++variant) {
                std::array<std::uint8_t, 15> bytes;
                for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
                std::size_t at = 0;
                if (opcode >= 256) bytes[at++] = 0x0F;
                bytes[at++] = static_cast<std::uint8_t>(opcode);
                bytes[at++] = static_cast<std::uint8_t>(modrm);
                // The SIB byte's base decides whether a displacement follows.
                if (sib) bytes[at] = static_cast<std::uint8_t>((bytes[at] & 0xF8) | (variant & 7));
                // The first decoding of each pair is Zydis's; some later
                // ones stop short of the instruction's end.
                const std::int64_t available =
                    variant % 3 == 2 ? static_cast<std::int64_t>(random() % 8) + 1 : 15;
                ZydisDecodedInstruction lean;
                ZydisDecodedInstruction full;
                ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
                const bool lean_ok = decoder.Decode(bytes.data(), available, lean);
                const bool full_ok = decoder.DecodeFull(bytes.data(), available, full, operands);
                ASSERT_EQ(lean_ok, full_ok) << "opcode " << opcode << " modrm " << modrm;
                if (!lean_ok) continue;
                ++laid_out;
                ExpectSameFields(lean, full);
                if (HasFailure()) FAIL() << "opcode " << opcode << " modrm " << modrm;
            }
        }
        shapes += decoder.ShapeCount();
    }
    EXPECT_GT(laid_out, 200000);
    // Most pairs decode to a shape that is laid out from then on.
    EXPECT_GT(shapes, 50000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LeanDecodingTest, ::testing::Values(false, true),
                         [](const auto& mode) { return mode.param ? "Long" : "Legacy32"; });

}  // namespace
}  // namespace tarvix::check
