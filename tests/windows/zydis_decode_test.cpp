// Zydis as the Windows build compiles it from Debian's source package: one
// x87 instruction decodes and formats as the native library does.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ZydisFromSourceTest, DecodesAnX87InstructionBeforeAnFwait) {
    const std::uint8_t code[] = {0xDD, 0x5D, 0xF8, 0x9B};  // FSTP qword [EBP-8]; FWAIT
    ZydisDisassembledInstruction instruction;
    ASSERT_TRUE(ZYAN_SUCCESS(ZydisDisassembleIntel(ZYDIS_MACHINE_MODE_LEGACY_32, 0x401000, code,
                                                   sizeof code, &instruction)));
    EXPECT_EQ(instruction.info.mnemonic, ZYDIS_MNEMONIC_FSTP);
    EXPECT_EQ(instruction.info.length, 3);
    EXPECT_EQ(std::string(instruction.text), "fstp [ebp-0x08]");
}

}  // namespace
