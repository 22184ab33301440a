#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <span>

// How long a jump table is, read from the bounds check that a compiler puts
// before its JMP [index*4+table] (32-bit code):
//
//   CMP index,N / JA default / JMP [index*4+table]            N+1 entries (JAE: N)
//   CMP CL,N / JA default / MOVZX ECX,CL / JMP [ECX*4+table]  GCC: a byte compared
//   CMP EAX,N / JA default / MOVZX EAX,BYTE [EAX+bytes] /
//   JMP [EAX*4+table]                                         MSVC, Delphi: sparse cases
//
// In the last form the N+1 bytes at `bytes` pick each case's entry, so the
// table has as many entries as the largest of them plus one. Other
// instructions may stand between the pieces as long as none of them writes
// the index or the flags between CMP and JA; anything else is no bound.
namespace tarvix::check {

struct DecodedInstruction {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

struct JumpTableBound {
    // Entries of the table, or of the sparse form's byte table; 0 when no
    // bound was found.
    std::uint32_t entries = 0;
    // The sparse form: the byte table's address as the code names it, or 0.
    std::uint32_t index_table_address = 0;
};

// The bound of `jump` (a JMP [index*4+table]) from the instructions of its
// run right before it, most recent first.
JumpTableBound BoundFromGuard(const DecodedInstruction& jump,
                              std::span<const DecodedInstruction> before_newest_first);

}  // namespace tarvix::check
