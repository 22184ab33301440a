#pragma once

#include <cstdint>
#include <string>

#include "byte_reader.h"

// Decoder for the x87 floating-point instructions (escape bytes D8..DF) of the
// 32-bit x86 instruction set. It knows no prefixes and no other instructions.
namespace tarvix::x87 {

// Whether `byte` is one of the escape bytes D8..DF that start every x87
// instruction.
constexpr bool IsEscape(std::uint8_t byte) {
    return (byte & 0xF8) == 0xD8;
}

// Length (2..7) of the x87 instruction that starts at `offset`, or 0 when the
// bytes there form none, or the instruction would reach past the end.
int InstructionLength(const ByteReader& code, std::int64_t offset);

// Decodes the instruction at `offset`: on success `text` holds its text and
// `length` its length. On failure `text` is empty and `length` is 2.
bool DecodeInstruction(const ByteReader& code, std::int64_t offset, std::string& text,
                       std::int32_t& length);

// Decodes the memory operand whose ModR/M byte is at `offset`, appending its
// text (" [...]") and adding its SIB and displacement bytes to `length`.
// False, with both untouched, for a register operand (mod 11) or an operand
// that would reach past the end.
bool DecodeMemoryOperand(const ByteReader& code, std::int64_t offset, std::string& text,
                         std::int32_t& length);

// The 32-bit little-endian value at `offset`; bytes past the end count as 0.
std::uint32_t ReadDWord(const ByteReader& code, std::int64_t offset);

}  // namespace tarvix::x87
