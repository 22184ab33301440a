#include "x86_decoder.h"

#include <algorithm>
#include <cctype>

namespace tarvix::check {

X86Decoder::X86Decoder(bool long_mode) {
    for (ZydisDecoder* decoder : {&decoder_, &minimal_}) {
        if (long_mode) {
            ZydisDecoderInit(decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        } else {
            ZydisDecoderInit(decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
        }
    }
    // Following code needs lengths and branches, not what each instruction
    // does to the flags or which prefixes take effect: skipping that makes
    // the decoding that much cheaper.
    ZydisDecoderEnableMode(&minimal_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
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
        ZydisDecoderDecodeInstruction(&minimal_, &context, bytes, length, &instruction));
}

bool X86Decoder::DecodeFull(const std::uint8_t* bytes, std::int64_t available,
                            ZydisDecodedInstruction& instruction,
                            ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT]) const {
    if (available <= 0) return false;
    const auto length = static_cast<ZyanUSize>(std::min<std::int64_t>(available, 15));
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, bytes, length, &instruction, operands));
}

std::string X86Decoder::Text(const std::uint8_t* bytes, std::int64_t available) const {
    if (available <= 0) return {};
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const auto length = static_cast<ZyanUSize>(std::min<std::int64_t>(available, 15));
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, bytes, length, &instruction, operands)))
        return {};
    std::string text;
    if (instruction.raw.imm[0].is_relative) {
        text = ZydisMnemonicGetString(instruction.mnemonic);
    } else {
        char buffer[256];
        if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(
                &formatter_, &instruction, operands, instruction.operand_count_visible, buffer,
                sizeof buffer, ZYDIS_RUNTIME_ADDRESS_NONE, nullptr)))
            return {};
        text = buffer;
    }
    // Capitals throughout, "," alone between operands: the form of the x87 texts.
    std::string shown;
    for (const char c : text) {
        if (c == ' ' && shown.ends_with(',')) continue;
        shown += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return shown;
}

}  // namespace tarvix::check
