#include "x86_decoder.h"

#include <algorithm>

namespace tarvix::check {

X86Decoder::X86Decoder(bool long_mode) {
    if (long_mode) {
        ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    } else {
        ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    }
    ZydisFormatterInit(&formatter_, ZYDIS_FORMATTER_STYLE_INTEL);
    for (const auto property :
         {ZYDIS_FORMATTER_PROP_UPPERCASE_PREFIXES, ZYDIS_FORMATTER_PROP_UPPERCASE_MNEMONIC,
          ZYDIS_FORMATTER_PROP_UPPERCASE_REGISTERS, ZYDIS_FORMATTER_PROP_UPPERCASE_TYPECASTS,
          ZYDIS_FORMATTER_PROP_UPPERCASE_DECORATORS, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE}) {
        ZydisFormatterSetProperty(&formatter_, property, ZYAN_TRUE);
    }
    ZydisFormatterSetProperty(&formatter_, ZYDIS_FORMATTER_PROP_HEX_PREFIX,
                              reinterpret_cast<ZyanUPointer>("$"));
}

bool X86Decoder::Decode(const std::uint8_t* bytes, std::int64_t available,
                        ZydisDecodedInstruction& instruction) const {
    if (available <= 0) return false;
    ZydisDecoderContext context;
    const auto length = static_cast<ZyanUSize>(std::min<std::int64_t>(available, 15));
    return ZYAN_SUCCESS(
        ZydisDecoderDecodeInstruction(&decoder_, &context, bytes, length, &instruction));
}

std::string X86Decoder::Text(const std::uint8_t* bytes, std::int64_t available) const {
    if (available <= 0) return {};
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const auto length = static_cast<ZyanUSize>(std::min<std::int64_t>(available, 15));
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, bytes, length, &instruction, operands)))
        return {};
    std::uint8_t shown = instruction.operand_count_visible;
    if (instruction.raw.imm[0].is_relative) shown = 0;
    char buffer[256];
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter_, &instruction, operands, shown,
                                                      buffer, sizeof buffer,
                                                      ZYDIS_RUNTIME_ADDRESS_NONE, nullptr)))
        return {};
    std::string text;
    for (const char* c = buffer; *c != '\0'; ++c) {
        if (c[0] == ' ' && text.ends_with(',')) continue;  // "ST(0),ST(1)", as the x87 texts
        text += *c;
    }
    return text;
}

}  // namespace tarvix::check
