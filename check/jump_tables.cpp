/*
 * Finds how many entries a 32-bit jump table has by walking back from its JMP to the compare and
 * branch that guard it. BoundFromGuard follows one register on the way: a MOVZX that produced the
 * index replaces it with the register it came from, so the guard is matched against what the code
 * really compared. Another write to the followed register, or a guard of another shape, gives zero
 * entries, meaning no bound.
 */
#include "jump_tables.h"

namespace tarvix::check {
namespace {

// Tables longer than this are taken for no table.
constexpr std::uint64_t kMostEntries = 4096;

ZydisRegister Enclosing(ZydisRegister reg) {
    return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg);
}

bool IsGeneralRegister32(ZydisRegister reg) {
    return reg >= ZYDIS_REGISTER_EAX && reg <= ZYDIS_REGISTER_EDI;
}

// Looks at hidden operands too, so the EDX that CDQ writes implicitly counts. Partial registers
// count as the whole: a write to CH ends the search for CL.
bool WritesRegister(const DecodedInstruction& decoded, ZydisRegister reg) {
    const ZydisRegister wide = Enclosing(reg);
    for (int i = 0; i < decoded.instruction.operand_count; ++i) {
        const ZydisDecodedOperand& operand = decoded.operands[i];
        if (operand.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
            Enclosing(operand.reg.value) == wide)
            return true;
    }
    return false;
}

// CMP `index`,N right before the JA/JAE: the largest index plus one.
std::uint64_t EntriesBelowLimit(const DecodedInstruction& compare, ZydisRegister index,
                                bool above) {
    const ZydisDecodedInstruction& cmp = compare.instruction;
    const ZydisDecodedOperand* operands = compare.operands;
    // The register must match exactly: CMP CL,N says nothing about the upper bits of ECX.
    if (cmp.mnemonic != ZYDIS_MNEMONIC_CMP || cmp.operand_count_visible != 2 ||
        operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER || operands[0].reg.value != index ||
        operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return 0;
    const unsigned width = cmp.operand_width;
    // Drops any sign extension: for CMP CL,0C8h the limit is 200, so JA gives 201 entries and JAE
    // 200. The 64-bit case stands apart because a shift by 64 is undefined.
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    const std::uint64_t limit = operands[1].imm.value.u & mask;
    // The sum does not wrap for a 32-bit compare: 0FFFFFFFFh gives 2^32, which the caller rejects
    // as too many.
    return above ? limit + 1 : limit;
}

// MOVZX r32,BYTE [reg+table] or [table+reg*1]: the register that picks the
// byte, or none.
ZydisRegister ByteTableIndex(const ZydisDecodedOperand& source, std::uint32_t& table) {
    if (source.type != ZYDIS_OPERAND_TYPE_MEMORY || source.size != 8 ||
        source.mem.segment == ZYDIS_REGISTER_FS || source.mem.segment == ZYDIS_REGISTER_GS ||
        !source.mem.disp.has_displacement)
        return ZYDIS_REGISTER_NONE;
    const bool by_base = source.mem.index == ZYDIS_REGISTER_NONE;
    const bool by_index = source.mem.base == ZYDIS_REGISTER_NONE && source.mem.scale == 1;
    const ZydisRegister reg = by_base    ? source.mem.base
                              : by_index ? source.mem.index
                                         : ZYDIS_REGISTER_NONE;
    if (!IsGeneralRegister32(reg)) return ZYDIS_REGISTER_NONE;
    table = static_cast<std::uint32_t>(source.mem.disp.value);
    return reg;
}

}  // namespace

JumpTableBound BoundFromGuard(const DecodedInstruction& jump,
                              std::span<const DecodedInstruction> before_newest_first) {
    const ZydisDecodedOperand& target = jump.operands[0];
    if (jump.instruction.mnemonic != ZYDIS_MNEMONIC_JMP ||
        target.type != ZYDIS_OPERAND_TYPE_MEMORY || target.mem.scale != 4 ||
        target.mem.base != ZYDIS_REGISTER_NONE || !IsGeneralRegister32(target.mem.index))
        return {};
    // The register that the bounds check compares, as it changes going back.
    ZydisRegister index = target.mem.index;
    std::uint32_t index_table = 0;
    for (std::size_t i = 0; i < before_newest_first.size(); ++i) {
        const DecodedInstruction& decoded = before_newest_first[i];
        const ZydisMnemonic mnemonic = decoded.instruction.mnemonic;
        // Zydis's names for JA and JAE. The nearest one decides: if the instruction just before it
        // is not a fitting CMP, no earlier guard is tried.
        if (mnemonic == ZYDIS_MNEMONIC_JNBE || mnemonic == ZYDIS_MNEMONIC_JNB) {
            if (i + 1 >= before_newest_first.size()) return {};
            const std::uint64_t entries = EntriesBelowLimit(before_newest_first[i + 1], index,
                                                            mnemonic == ZYDIS_MNEMONIC_JNBE);
            if (entries == 0 || entries > kMostEntries) return {};
            return {static_cast<std::uint32_t>(entries), index_table};
        }
        const ZydisDecodedOperand* operands = decoded.operands;
        const bool widens_index = mnemonic == ZYDIS_MNEMONIC_MOVZX &&
                                  operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                  operands[0].reg.value == index;
        if (widens_index && operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            Enclosing(operands[1].reg.value) == Enclosing(index)) {
            // MOVZX ECX,CL: the compare bounds CL.
            index = operands[1].reg.value;
            continue;
        }
        // Once a byte table is recorded, a second such load goes on to the write test below and
        // ends the search. For CMP EAX,9 / JA / MOVZX EAX,BYTE [EAX+bytes] the result is 10
        // entries and the address `bytes`.
        if (widens_index && index_table == 0) {
            const ZydisRegister picker = ByteTableIndex(operands[1], index_table);
            if (picker == ZYDIS_REGISTER_NONE) return {};
            index = picker;
            continue;
        }
        if (WritesRegister(decoded, index)) return {};
    }
    return {};
}

}  // namespace tarvix::check
