#pragma once

#include <Zydis/Zydis.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "large_table.h"

// The whole x86 instruction set, through Zydis: lengths and branch targets for
// following code, texts for the log.
namespace tarvix::check {

class X86Decoder {
public:
    // 32-bit code, or 64-bit code for a PE32+ image. `reuse_shapes`: see
    // Decode.
    explicit X86Decoder(bool long_mode, bool reuse_shapes = false);

    // Decodes the instruction at `bytes`, of which `available` may be read;
    // false when they form none. Without Zydis's semantic details: its length,
    // mnemonic, category, branch type, widths, opcode, the ModR/M attribute and
    // the raw fields' prefix count, ModR/M, SIB, displacement and immediates
    // are those of a full decoding; the other fields may hold anything. With `reuse_shapes`, in
    // 32-bit code, an unprefixed instruction whose opcode and ModR/M byte an earlier one had is
    // laid out from what Zydis decoded then (its shape), which is much cheaper than decoding it
    // again.
    // `shape`, when given, receives 1 + the index of the shape the
    // instruction was laid out from, or 0 when Zydis decoded it: instructions
    // of one shape differ only in their SIB byte, displacement and immediates.
    bool Decode(const std::uint8_t* bytes, std::int64_t available,
                ZydisDecodedInstruction& instruction, std::uint32_t* shape = nullptr) const;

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

    // How many shapes it keeps: for tests.
    std::size_t ShapeCount() const { return shapes_.size(); }
    // Whether two decodings agree on every field Decode promises.
    static bool SameFields(const ZydisDecodedInstruction& a, const ZydisDecodedInstruction& b);

private:
    // What Zydis decoded for an opcode and ModR/M byte, less the SIB byte,
    // the displacement and the immediates' values.
    struct Shape {
        ZydisMnemonic mnemonic;
        ZydisInstructionCategory category;
        ZydisBranchType branch_type;
        ZyanU64 attributes;
        ZydisOpcodeMap opcode_map;
        std::uint8_t opcode;
        std::uint8_t operand_width;
        std::uint8_t address_width;
        std::uint8_t modrm;         // when attributes has ZYDIS_ATTRIB_HAS_MODRM
        std::uint8_t displacement;  // bits, without a ModR/M byte (MOV moffs)
        std::uint8_t immediate[2];  // bits
        bool signed_immediate[2];
        bool relative_immediate[2];
    };
    static bool LayOut(const Shape& shape, const std::uint8_t* bytes, std::int64_t available,
                       ZydisDecodedInstruction& instruction);

    // 1 + the index of the shape it laid the instruction out from, or 0.
    std::uint32_t DecodeByShape(const std::uint8_t* bytes, std::int64_t available,
                                ZydisDecodedInstruction& instruction) const;
    void Learn(const std::uint8_t* bytes, std::int64_t available,
               const ZydisDecodedInstruction& decoded) const;

    ZydisDecoder decoder_;
    ZydisDecoder minimal_;  // the same, in Zydis's minimal mode, for Decode
    ZydisFormatter formatter_;
    // By opcode (the one-byte map, then 0F): kUnknown, kByZydis, or 1 + the
    // index of its shape; or for an opcode with a ModR/M byte, kByModRM + the
    // index of its table, which holds the same for each ModR/M byte.
    bool reuse_shapes_ = false;
    mutable std::array<std::uint32_t, 512> by_opcode_{};
    // Grown a few hundred times by the first instructions of a run, and
    // written whole as they grow.
    mutable FilledTable<std::array<std::uint16_t, 256>> by_modrm_;
    mutable FilledTable<Shape> shapes_;
};

}  // namespace tarvix::check
