/*
 * Turns x87 machine code into text such as "FMUL [ESI+8]" and a length in bytes. An escape byte
 * D8..DF and a ModR/M byte select the form: from C0 up the pair indexes a table of finished
 * strings, below C0 it gives a mnemonic and the operand is decoded from the bytes that follow.
 * InstructionLength repeats the checks of DecodeInstruction without building text, so a change to
 * what is accepted has to reach both. Bounds are checked before an operand is formatted, and the
 * append helpers rely on that.
 */
#include "x87_decoder.h"

#include <array>
#include <charconv>
#include <string_view>

#include "x87_tables.h"

namespace tarvix::x87 {
namespace {

constexpr std::uint8_t kFirstEscape = 0xD8;
// ModR/M values from here up are exactly those with mod 3.
constexpr std::uint8_t kFirstRegisterForm = 0xC0;

int Mod(std::uint8_t modrm) {
    return modrm >> 6;
}
int Reg(std::uint8_t modrm) {
    return (modrm >> 3) & 7;
}
int Rm(std::uint8_t modrm) {
    return modrm & 7;
}

// Texts of all register forms, indexed by (escape - D8) * 64 + (ModR/M - C0);
// empty where the encoding is not an instruction.
using RegisterTexts = std::array<std::string, 8 * 64>;

std::string_view SingleFormText(std::uint8_t escape, std::uint8_t modrm) {
    for (const SingleForm& form : kSingleForms) {
        if (form.escape == escape && form.modrm == modrm) return form.text;
    }
    return kNone;
}

std::string RegisterFormText(std::uint8_t escape, std::uint8_t modrm) {
    // For D8 C3 the range is 0 and the stack index 3, giving "FADD ST(0),ST(3)". The marker cells
    // must be tested before the general case, or the marker itself would become the mnemonic.
    const int range = (modrm - kFirstRegisterForm) >> 3;
    const int stack_index = modrm & 7;
    const std::string_view cell = kRegisterForms[escape - kFirstEscape][range];
    if (cell == kSingle) return std::string(SingleFormText(escape, modrm));
    // Valid only for ranges 4 to 7: E5 is range 4, index 5, so it reads row 0, entry 5.
    if (cell == kD9Fixed) return std::string(kD9FixedForms[range - 4][stack_index]);
    if (cell.empty()) return {};
    std::string text(cell);
    text += " ST(0),ST(";
    text += static_cast<char>('0' + stack_index);
    text += ')';
    return text;
}

// Filled once during static initialisation; later look-ups return references into it and build no
// strings.
const RegisterTexts kRegisterTexts = [] {
    RegisterTexts texts;
    for (int escape = 0; escape < 8; ++escape) {
        for (int low = 0; low < 64; ++low) {
            texts[escape * 64 + low] =
                RegisterFormText(static_cast<std::uint8_t>(kFirstEscape + escape),
                                 static_cast<std::uint8_t>(kFirstRegisterForm + low));
        }
    }
    return texts;
}();

// Needs an escape byte and a ModR/M byte of at least C0, otherwise the index is wrong. DC E9 gives
// 4 * 64 + 41 = 297.
const std::string& RegisterText(std::uint8_t escape, std::uint8_t modrm) {
    return kRegisterTexts[(escape - kFirstEscape) * 64 + (modrm - kFirstRegisterForm)];
}

std::string_view MemoryMnemonic(std::uint8_t escape, std::uint8_t modrm) {
    return kMemoryForms[escape - kFirstEscape][Reg(modrm)];
}

// Shape of a memory operand; reads the SIB byte, so `sib_offset` must exist
// when rm is 100.
OperandShape ShapeOf(std::uint8_t modrm, std::uint8_t sib) {
    if (Rm(modrm) == 4) return (sib & 7) == 5 ? kSibBase101 : kSib;
    return Rm(modrm) == 5 ? kRm101 : kRegister;
}

// SIB and displacement bytes of the operand whose ModR/M byte is at `offset`,
// or -1 when the SIB byte it needs lies past the end.
int OperandBytes(const ByteReader& code, std::int64_t offset, std::uint8_t modrm) {
    std::uint8_t sib = 0;
    if (Rm(modrm) == 4) {
        if (!code.Has(offset + 1, 1)) return -1;
        sib = code.Byte(offset + 1);
    }
    return kOperandBytes[Mod(modrm)][ShapeOf(modrm, sib)];
}

void AppendDecimal(std::string& text, std::int32_t value) {
    // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of
    // room.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

// "+16", "+0", "-8", "-128".
void AppendSignAndMagnitude(std::string& text, std::int8_t value) {
    if (value >= 0) text += '+';
    AppendDecimal(text, value);
}

std::int8_t Disp8(const ByteReader& code, std::int64_t offset) {
    return static_cast<std::int8_t>(code.Byte(offset));
}

std::int32_t Disp32(const ByteReader& code, std::int64_t offset) {
    return static_cast<std::int32_t>(ReadDWord(code, offset));
}

void AppendOperandWithoutSib(const ByteReader& code, std::int64_t offset, std::uint8_t modrm,
                             std::string& text) {
    const std::string_view reg = RegisterNames[Rm(modrm)];
    const std::int64_t disp = offset + 1;
    text += " [";
    switch (Mod(modrm)) {
        case 0:
            // Mod 0 with rm 5 has no register, only a disp32, printed as a signed number: F8 FF FF
            // FF gives [-8].
            if (Rm(modrm) == 5) {
                AppendDecimal(text, Disp32(code, disp));
            } else {
                text += reg;
            }
            break;
        case 1:
            text += reg;
            AppendSignAndMagnitude(text, Disp8(code, disp));
            break;
        default:
            text += reg;
            // Written whatever the sign, so a disp32 of -8 reads [EBP+-8], while a disp8 of -8
            // reads [EBP-8].
            text += '+';
            AppendDecimal(text, Disp32(code, disp));
            break;
    }
    text += ']';
}

void AppendOperandWithSib(const ByteReader& code, std::int64_t offset, std::uint8_t modrm,
                          std::string& text) {
    const std::uint8_t sib = code.Byte(offset + 1);
    const int scale = sib >> 6;
    const int index = (sib >> 3) & 7;
    const int base = sib & 7;
    const std::int64_t disp = offset + 2;
    text += " [";
    // Index 4 means no index register, and the scale is then ignored: 04 60 is plain [EAX].
    if (index != 4) {
        text += RegisterNames[index];
        text += kScaleTexts[scale];
    }
    switch (Mod(modrm)) {
        case 0:
            // Base 5 with mod 0 means no base register; a disp32 takes its place.
            if (base == 5) {
                AppendDecimal(text, Disp32(code, disp));
            } else {
                text += RegisterNames[base];
            }
            break;
        case 1:
            if (base == 5) {
                text += "EBP+";
                AppendDecimal(text, Disp8(code, disp));
            } else {
                text += RegisterNames[base];
                AppendSignAndMagnitude(text, Disp8(code, disp));
            }
            break;
        default:
            text += RegisterNames[base];
            text += '+';
            AppendDecimal(text, Disp32(code, disp));
            break;
    }
    text += ']';
}

}  // namespace

int InstructionLength(const ByteReader& code, std::int64_t offset) {
    if (!code.Has(offset, 2)) return 0;
    const std::uint8_t escape = code.Byte(offset);
    if (!IsEscape(escape)) return 0;
    const std::uint8_t modrm = code.Byte(offset + 1);
    if (modrm >= kFirstRegisterForm) return RegisterText(escape, modrm).empty() ? 0 : 2;
    if (MemoryMnemonic(escape, modrm).empty()) return 0;
    const int operand = OperandBytes(code, offset + 1, modrm);
    if (operand < 0 || !code.Has(offset, 2 + operand)) return 0;
    return 2 + operand;
}

bool DecodeInstruction(const ByteReader& code, std::int64_t offset, std::string& text,
                       std::int32_t& length) {
    text.clear();
    // Set before any check, so every refusal reports an empty text and a length of 2.
    length = 2;
    if (!code.Has(offset, 2)) return false;
    const std::uint8_t escape = code.Byte(offset);
    if (!IsEscape(escape)) return false;
    const std::uint8_t modrm = code.Byte(offset + 1);
    if (modrm >= kFirstRegisterForm) {
        text = RegisterText(escape, modrm);
        return !text.empty();
    }
    const std::string_view mnemonic = MemoryMnemonic(escape, modrm);
    if (mnemonic.empty()) return false;
    text = mnemonic;
    if (DecodeMemoryOperand(code, offset + 1, text, length)) return true;
    // The mnemonic was stored before the operand was tried, so it has to be removed again.
    text.clear();
    return false;
}

bool DecodeMemoryOperand(const ByteReader& code, std::int64_t offset, std::string& text,
                         std::int32_t& length) {
    if (!code.Has(offset, 1)) return false;
    const std::uint8_t modrm = code.Byte(offset);
    if (Mod(modrm) == 3) return false;
    const int operand = OperandBytes(code, offset, modrm);
    // All checks come before the first append, so a refusal leaves text and length as they were.
    // An operand without extra bytes asks for zero bytes here, possibly right at the end of the
    // buffer, and that must succeed.
    if (operand < 0 || !code.Has(offset + 1, operand)) return false;
    if (Rm(modrm) == 4) {
        AppendOperandWithSib(code, offset, modrm, text);
    } else {
        AppendOperandWithoutSib(code, offset, modrm, text);
    }
    length += operand;
    return true;
}

std::uint32_t ReadDWord(const ByteReader& code, std::int64_t offset) {
    if (code.Has(offset, 4)) return code.DWord(offset);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Each byte is tested on its own, since the offset may be negative or the value may run
        // past the end; absent bytes stay zero.
        if (code.Has(offset + i, 1))
            value |= static_cast<std::uint32_t>(code.Byte(offset + i)) << (8 * i);
    }
    return value;
}

}  // namespace tarvix::x87
