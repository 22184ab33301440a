#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <string>

// The whole x86 instruction set, through Zydis: lengths and branch targets for
// following code, texts for the log.
namespace tarvix::check {

class X86Decoder {
public:
    // 32-bit code, or 64-bit code for a PE32+ image.
    explicit X86Decoder(bool long_mode);

    // Decodes the instruction at `bytes`, of which `available` may be read;
    // false when they form none. Without Zydis's semantic details: its length,
    // mnemonic, category, branch type, widths, opcode, the ModR/M attribute and
    // the raw fields are those of a full decoding; the prefixes' types and the
    // other attributes are not filled in.
    bool Decode(const std::uint8_t* bytes, std::int64_t available,
                ZydisDecodedInstruction& instruction) const;

    // The same with the operands, for the few instructions whose memory
    // operand matters.
    bool DecodeFull(const std::uint8_t* bytes, std::int64_t available,
                    ZydisDecodedInstruction& instruction,
                    ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT]) const;

    // The instruction at `bytes` as the log shows it: mnemonic and operands in
    // capitals, "," between operands, hexadecimal numbers after "$". A
    // relative branch shows its mnemonic alone, since its target depends on
    // where the code is loaded. Empty when the bytes form no instruction.
    std::string Text(const std::uint8_t* bytes, std::int64_t available) const;

private:
    ZydisDecoder decoder_;
    ZydisDecoder minimal_;  // the same, in Zydis's minimal mode, for Decode
    ZydisFormatter formatter_;
};

}  // namespace tarvix::check
