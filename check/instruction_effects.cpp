/*
 * Classifies one decoded x86 instruction for a traversal of code: where control goes next, whether
 * it looks like data decoded as code, whether it removes a return address, and how wide its memory
 * access is. EffectOf gathers the first three from independent helpers, so an instruction can have
 * an ordinary flow and still be implausible. The implausible encodings live in one constexpr
 * table; a static index answers the yes-or-no question from flags, and ImplausibleBecause goes
 * back to the rows for the reason.
 */
#include "instruction_effects.h"

#include <array>

namespace tarvix::check {
namespace {

constexpr int kAnyOpcode = -1;

// Instructions compilers do not emit in user-mode code. Data decoded as code
// meets them often: ASCII letters are BOUND (b), ARPL (c), INSB (l), OUTSB
// (n), OUTSD (o); digits and punctuation give the BCD adjusts; Latin-1 letters
// give far calls and segment loads.
struct ImplausibleRow {
    ZydisMnemonic mnemonic;
    // Consulted only together with a specific opcode. A row with kAnyOpcode matches its mnemonic
    // in whatever map it is encoded.
    ZydisOpcodeMap map;
    int opcode;  // kAnyOpcode: every encoding of the mnemonic
    std::string_view why;
};
// Rows name an opcode only where other encodings of the mnemonic are ordinary, as with MOV, PUSH
// and POP.
constexpr ImplausibleRow kImplausible[] = {
    {ZYDIS_MNEMONIC_IN, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_OUT, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_INSB, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_INSW, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_INSD, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_OUTSB, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_OUTSW, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_OUTSD, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "port I/O"},
    {ZYDIS_MNEMONIC_HLT, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_CLI, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_STI, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_CLTS, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_LGDT, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_LIDT, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_LLDT, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_LTR, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_LMSW, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_INVD, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_WBINVD, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_INVLPG, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_RDMSR, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_WRMSR, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_SYSEXIT, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_SYSRET, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "privileged"},
    {ZYDIS_MNEMONIC_IRET, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "interrupt return"},
    {ZYDIS_MNEMONIC_IRETD, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "interrupt return"},
    {ZYDIS_MNEMONIC_IRETQ, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "interrupt return"},
    {ZYDIS_MNEMONIC_MOV, ZYDIS_OPCODE_MAP_0F, 0x20, "control register move"},
    {ZYDIS_MNEMONIC_MOV, ZYDIS_OPCODE_MAP_0F, 0x21, "debug register move"},
    {ZYDIS_MNEMONIC_MOV, ZYDIS_OPCODE_MAP_0F, 0x22, "control register move"},
    {ZYDIS_MNEMONIC_MOV, ZYDIS_OPCODE_MAP_0F, 0x23, "debug register move"},
    {ZYDIS_MNEMONIC_ARPL, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "system"},
    {ZYDIS_MNEMONIC_BOUND, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "not emitted"},
    {ZYDIS_MNEMONIC_INTO, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "not emitted"},
    {ZYDIS_MNEMONIC_INT1, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "not emitted"},
    {ZYDIS_MNEMONIC_SALC, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "undocumented"},
    {ZYDIS_MNEMONIC_UD0, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "undefined"},
    {ZYDIS_MNEMONIC_UD1, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "undefined"},
    {ZYDIS_MNEMONIC_DAA, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "BCD adjust"},
    {ZYDIS_MNEMONIC_DAS, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "BCD adjust"},
    {ZYDIS_MNEMONIC_AAA, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "BCD adjust"},
    {ZYDIS_MNEMONIC_AAS, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "BCD adjust"},
    {ZYDIS_MNEMONIC_AAM, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "BCD adjust"},
    {ZYDIS_MNEMONIC_AAD, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "BCD adjust"},
    {ZYDIS_MNEMONIC_LES, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "far pointer load"},
    {ZYDIS_MNEMONIC_LDS, ZYDIS_OPCODE_MAP_DEFAULT, kAnyOpcode, "far pointer load"},
    {ZYDIS_MNEMONIC_LSS, ZYDIS_OPCODE_MAP_0F, kAnyOpcode, "far pointer load"},
    {ZYDIS_MNEMONIC_LFS, ZYDIS_OPCODE_MAP_0F, kAnyOpcode, "far pointer load"},
    {ZYDIS_MNEMONIC_LGS, ZYDIS_OPCODE_MAP_0F, kAnyOpcode, "far pointer load"},
    {ZYDIS_MNEMONIC_MOV, ZYDIS_OPCODE_MAP_DEFAULT, 0x8C, "segment register move"},
    {ZYDIS_MNEMONIC_MOV, ZYDIS_OPCODE_MAP_DEFAULT, 0x8E, "segment register move"},
    {ZYDIS_MNEMONIC_PUSH, ZYDIS_OPCODE_MAP_DEFAULT, 0x06, "segment register push"},
    {ZYDIS_MNEMONIC_PUSH, ZYDIS_OPCODE_MAP_DEFAULT, 0x0E, "segment register push"},
    {ZYDIS_MNEMONIC_PUSH, ZYDIS_OPCODE_MAP_DEFAULT, 0x16, "segment register push"},
    {ZYDIS_MNEMONIC_PUSH, ZYDIS_OPCODE_MAP_DEFAULT, 0x1E, "segment register push"},
    {ZYDIS_MNEMONIC_PUSH, ZYDIS_OPCODE_MAP_0F, 0xA0, "segment register push"},
    {ZYDIS_MNEMONIC_PUSH, ZYDIS_OPCODE_MAP_0F, 0xA8, "segment register push"},
    {ZYDIS_MNEMONIC_POP, ZYDIS_OPCODE_MAP_DEFAULT, 0x07, "segment register pop"},
    {ZYDIS_MNEMONIC_POP, ZYDIS_OPCODE_MAP_DEFAULT, 0x17, "segment register pop"},
    {ZYDIS_MNEMONIC_POP, ZYDIS_OPCODE_MAP_DEFAULT, 0x1F, "segment register pop"},
    {ZYDIS_MNEMONIC_POP, ZYDIS_OPCODE_MAP_0F, 0xA1, "segment register pop"},
    {ZYDIS_MNEMONIC_POP, ZYDIS_OPCODE_MAP_0F, 0xA9, "segment register pop"},
};

// The rows as look-ups, so that each instruction costs two at most: by
// mnemonic, and by opcode for the mnemonics listed with their opcodes.
struct ImplausibleIndex {
    std::array<bool, ZYDIS_MNEMONIC_MAX_VALUE + 1> every_encoding{};
    std::array<bool, ZYDIS_MNEMONIC_MAX_VALUE + 1> some_encodings{};
    // Not keyed by mnemonic: an opcode listed for one mnemonic counts for every mnemonic flagged
    // in some_encodings. Before adding a row, check that no other flagged mnemonic has an ordinary
    // encoding with that opcode and map.
    std::array<std::array<bool, 256>, 2> opcodes{};  // the default map, then 0F
    ImplausibleIndex() {
        for (const auto& row : kImplausible) {
            if (row.opcode == kAnyOpcode) {
                every_encoding[row.mnemonic] = true;
            } else {
                some_encodings[row.mnemonic] = true;
                // The comparison yields 0 or 1 and picks the map's row. The maps must stay apart:
                // 0F A1 is POP FS, but A1 in the default map is MOV EAX,[address], and MOV is
                // flagged in some_encodings.
                opcodes[row.map == ZYDIS_OPCODE_MAP_0F][static_cast<std::size_t>(row.opcode)] =
                    true;
            }
        }
    }
    bool Lists(const ZydisDecodedInstruction& instruction) const {
        if (every_encoding[instruction.mnemonic]) return true;
        // A mnemonic without rows, such as ADD, leaves here. MOV goes on: opcode 8B finds false
        // below, while 8E, a segment register load, finds true.
        if (!some_encodings[instruction.mnemonic]) return false;
        // The index has room for two maps; without this test an opcode from another map would be
        // looked up as a default-map one.
        if (instruction.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT &&
            instruction.opcode_map != ZYDIS_OPCODE_MAP_0F)
            return false;
        return opcodes[instruction.opcode_map == ZYDIS_OPCODE_MAP_0F][instruction.opcode];
    }
};
// Built during static initialization from a constexpr table that is ready by then. Static
// initializers in other files must not depend on it, as the order between files is not fixed.
const ImplausibleIndex kIndex;

// Must keep to the same three tests as ImplausibleBecause: a test added here alone would mark an
// instruction for which that function returns no reason.
bool IsImplausible(const ZydisDecodedInstruction& instruction) {
    return instruction.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR ||
           (instruction.machine_mode == ZYDIS_MACHINE_MODE_LEGACY_32 &&
            instruction.address_width == 16) ||
           kIndex.Lists(instruction);
}

// Instructions with a memory operand that touch no memory.
constexpr ZydisMnemonic kNoMemoryAccess[] = {
    ZYDIS_MNEMONIC_LEA,         ZYDIS_MNEMONIC_NOP,        ZYDIS_MNEMONIC_PREFETCH,
    ZYDIS_MNEMONIC_PREFETCHNTA, ZYDIS_MNEMONIC_PREFETCHT0, ZYDIS_MNEMONIC_PREFETCHT1,
    ZYDIS_MNEMONIC_PREFETCHT2,  ZYDIS_MNEMONIC_PREFETCHW,
};

// POP reg, POP mem, and XCHG [ESP],reg: the return address leaves the stack.
bool TakesReturnAddress(const ZydisDecodedInstruction& instruction) {
    const auto& raw = instruction.raw;
    // The opcode values below are default-map ones. This also drops POP FS and POP GS, which are
    // 0F A1 and 0F A9.
    if (instruction.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT) return false;
    const bool pop_general =
        (instruction.opcode >= 0x58 && instruction.opcode <= 0x5F) || instruction.opcode == 0x8F;
    // The segment register pops 07, 17 and 1F share the mnemonic but lie outside pop_general, so
    // they give false here; kImplausible covers them.
    if (instruction.mnemonic == ZYDIS_MNEMONIC_POP) return pop_general;
    // Matches a bare [ESP]: mod 0 with rm 4 means a SIB byte and no displacement, base 4 is ESP,
    // index 4 means no index. XCHG [ESP],EAX is 87 04 24, where 04 gives mod 0, rm 4 and 24 gives
    // index 4, base 4. [ESP+4] must not match, since it is another stack slot.
    const bool esp_operand = (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
                             raw.modrm.mod == 0 && raw.modrm.rm == 4 && raw.sib.base == 4 &&
                             raw.sib.index == 4;
    return instruction.mnemonic == ZYDIS_MNEMONIC_XCHG && esp_operand;
}

// Goes by category first, then by mnemonic for the two instructions that stop the flow without
// being branches. HLT still falls through here; EffectOf reports it separately as implausible.
Flow FlowOf(const ZydisDecodedInstruction& instruction) {
    const bool relative = instruction.raw.imm[0].is_relative;
    // Mod 3 names a register, other values a memory operand: FF E0 (JMP EAX) has mod 3, FF 24 85
    // (JMP [EAX*4+table]) has mod 0. Without a ModRM byte the field says nothing, hence the
    // attribute test.
    const bool through_register =
        (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 && instruction.raw.modrm.mod == 3;
    switch (instruction.meta.category) {
        case ZYDIS_CATEGORY_COND_BR:
            return Flow::kBranch;
        case ZYDIS_CATEGORY_UNCOND_BR:
            if (relative) return Flow::kJump;
            return through_register ? Flow::kJumpRegister : Flow::kJumpMemory;
        case ZYDIS_CATEGORY_CALL:
            return relative ? Flow::kCall : Flow::kCallIndirect;
        case ZYDIS_CATEGORY_RET:
            return Flow::kReturn;
        default:
            break;
    }
    switch (instruction.mnemonic) {
        case ZYDIS_MNEMONIC_INT3:
        case ZYDIS_MNEMONIC_UD2:
            return Flow::kStop;
        default:
            return Flow::kFallsThrough;
    }
}

}  // namespace

// The general tests come before the table, so a far call is reported as a far branch whatever its
// mnemonic.
std::string_view ImplausibleBecause(const ZydisDecodedInstruction& instruction) {
    // Far jumps, calls and returns change the code segment: no flat program does.
    if (instruction.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) return "far branch";
    // 16-bit addressing in 32-bit code: the address-size prefix 67 ("g").
    if (instruction.machine_mode == ZYDIS_MACHINE_MODE_LEGACY_32 && instruction.address_width == 16)
        return "16-bit addressing";
    if (!kIndex.Lists(instruction)) return {};
    for (const auto& row : kImplausible) {
        if (row.mnemonic != instruction.mnemonic) continue;
        if (row.opcode == kAnyOpcode ||
            (row.map == instruction.opcode_map && row.opcode == instruction.opcode))
            return row.why;
    }
    return {};
}

InstructionEffect EffectOf(const ZydisDecodedInstruction& instruction) {
    return {FlowOf(instruction), IsImplausible(instruction), TakesReturnAddress(instruction)};
}

std::uint32_t MemoryOperandSize(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands) {
    // Checked before the operands, because a NOP such as 0F 1F 00 does name a memory operand and
    // would otherwise get a size.
    for (const ZydisMnemonic mnemonic : kNoMemoryAccess) {
        if (instruction.mnemonic == mnemonic) return 0;
    }
    for (int i = 0; i < instruction.operand_count; ++i) {
        const auto& operand = operands[i];
        // Hidden operands are skipped so that PUSH EAX, whose stack write is hidden, gives 0.
        // Zydis states sizes in bits, rounded up here to bytes: m80 gives (80 + 7) / 8 = 10.
        if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY &&
            operand.visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN &&
            operand.mem.type == ZYDIS_MEMOP_TYPE_MEM)
            return (operand.size + 7u) / 8u;
    }
    return 0;
}

}  // namespace tarvix::check
