#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <string_view>

// What one decoded instruction does to the traversal of the code: where the
// flow goes after it, whether compilers emit it in user-mode code at all, and
// how many bytes its memory operand reads. The traversal asks; the answers
// come from the tables in instruction_effects.cpp.
namespace tarvix::check {

enum class Flow : std::uint8_t {
    kFallsThrough,  // on to the next instruction
    kBranch,        // conditional: to its target, or on (Jcc, LOOP, JECXZ)
    kJump,          // JMP to a relative target
    kJumpMemory,    // JMP through memory: a jump table, an import, a pointer
    kJumpRegister,  // JMP to an address in a register
    kCall,          // CALL to a relative target
    kCallIndirect,  // CALL through a register or memory
    kReturn,        // RET
    kStop,          // INT3, UD2: the flow ends here, but not as a function ends
};

struct InstructionEffect {
    Flow flow = Flow::kFallsThrough;
    // Compilers do not emit it in user-mode code (see kImplausible): bytes
    // that decode to it are taken for data.
    bool implausible = false;
    // At a callee's entry: it takes its return address off the stack, so
    // the call does not return to the byte after it.
    bool takes_return_address = false;
};

// The effect of `instruction`, decoded in 32-bit or 64-bit code.
InstructionEffect EffectOf(const ZydisDecodedInstruction& instruction);

// Why an instruction of this mnemonic and encoding is implausible, or empty.
std::string_view ImplausibleBecause(const ZydisDecodedInstruction& instruction);

// The number of bytes the memory operand of `instruction` reads or writes,
// as its own size says (m16, m32, m64, m80, the 28 bytes of an FLDENV, the
// 108 of an FSAVE...), or 0 when it has none or touches no memory (LEA, NOP,
// the prefetches).
std::uint32_t MemoryOperandSize(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands);

}  // namespace tarvix::check
