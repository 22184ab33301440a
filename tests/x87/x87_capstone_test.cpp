// Differential test of the x87 decoder against Capstone (CS_ARCH_X86,
// CS_MODE_32). Every escape byte D8..DF is combined with every ModR/M byte,
// every SIB byte where one follows, and a set of displacement patterns. Where
// the decoder recognises an instruction, its length, mnemonic and memory
// operand must agree with Capstone's. Where only Capstone decodes one, the
// encoding must be listed in kCapstoneOnly, and every encoding listed there
// must be such a case.

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "test_support.h"
#include "x87_decoder.h"

namespace {

// ---------------------------------------------------------------------------
// Encodings that Capstone decodes but the decoder deliberately does not.
// Each row was taken from Capstone's output and reviewed against the x87
// opcode map of the IA-32 manuals: all are undocumented aliases, obsolete
// 8087/287 controls or SSE3 additions that the decoder's tables leave out.

enum class Form {
    kRegister,  // first..last is a range of ModR/M bytes C0..FF
    kMemory,    // first..last is a range of reg fields; every ModR/M below C0
};

struct CapstoneOnlyEncoding {
    std::uint8_t escape;
    Form form;
    std::uint8_t first;
    std::uint8_t last;
    std::string_view capstone_mnemonic;  // what Capstone 4 prints for it
};

// clang-format off
constexpr auto kCapstoneOnly = std::to_array<CapstoneOnlyEncoding>({
    // FSTP1 ST(i): undocumented alias of FSTP ST(i) (DD D8+i).
    {0xD9, Form::kRegister, 0xD8, 0xDF, "fstpnce"},
    // FNENI and FNDISI: 8087 interrupt mask controls, no-ops since the 287.
    {0xDB, Form::kRegister, 0xE0, 0xE0, "feni8087_nop"},
    {0xDB, Form::kRegister, 0xE1, 0xE1, "fdisi8087_nop"},
    // FNSETPM: 287 protected-mode switch, a no-op since the 387.
    {0xDB, Form::kRegister, 0xE4, 0xE4, "fsetpm"},
    // FCOM2 and FCOMP3: undocumented aliases of FCOM / FCOMP ST(i) (D8 D0+i, D8 D8+i).
    {0xDC, Form::kRegister, 0xD0, 0xD7, "fcom"},
    {0xDC, Form::kRegister, 0xD8, 0xDF, "fcomp"},
    // FXCH4: undocumented alias of FXCH ST(i) (D9 C8+i).
    {0xDD, Form::kRegister, 0xC8, 0xCF, "fxch"},
    // FCOMP5: undocumented alias of FCOMP ST(i) (D8 D8+i).
    {0xDE, Form::kRegister, 0xD0, 0xD7, "fcomp"},
    // FFREEP ST(i): undocumented free-and-pop.
    {0xDF, Form::kRegister, 0xC0, 0xC7, "ffreep"},
    // FXCH7: undocumented alias of FXCH ST(i) (D9 C8+i).
    {0xDF, Form::kRegister, 0xC8, 0xCF, "fxch"},
    // FSTP8 and FSTP9: undocumented aliases of FSTP ST(i) (DD D8+i).
    {0xDF, Form::kRegister, 0xD0, 0xD7, "fstp"},
    {0xDF, Form::kRegister, 0xD8, 0xDF, "fstp"},
    // FISTTP m32int / m64int / m16int (/1): added with SSE3.
    {0xDB, Form::kMemory, 1, 1, "fisttp"},
    {0xDD, Form::kMemory, 1, 1, "fisttp"},
    {0xDF, Form::kMemory, 1, 1, "fisttp"},
});
// clang-format on

const CapstoneOnlyEncoding* FindCapstoneOnly(std::uint8_t escape, std::uint8_t modrm) {
    const bool memory = modrm < 0xC0;
    const std::uint8_t key = memory ? static_cast<std::uint8_t>((modrm >> 3) & 7) : modrm;
    for (const CapstoneOnlyEncoding& row : kCapstoneOnly) {
        if (row.escape == escape && (row.form == Form::kMemory) == memory && key >= row.first &&
            key <= row.last) {
            return &row;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Mnemonics that Capstone spells differently for encodings both decode. The
// no-wait control instructions carry an N in Capstone's (and Intel's) names;
// the decoder names them without it. All other mnemonics are the same.

struct NameMapping {
    std::string_view capstone;
    std::string_view tarvix;
};

constexpr std::array<NameMapping, 6> kNameMappings = {{
    {"fnstsw", "FSTSW"},    // DD /7 and DF E0
    {"fnstcw", "FSTCW"},    // D9 /7
    {"fnstenv", "FSTENV"},  // D9 /6
    {"fnsave", "FSAVE"},    // DD /6
    {"fnclex", "FCLEX"},    // DB E2
    {"fninit", "FINIT"},    // DB E3
}};

std::string ExpectedMnemonic(std::string_view capstone) {
    for (const NameMapping& mapping : kNameMappings) {
        if (mapping.capstone == capstone) return std::string(mapping.tarvix);
    }
    std::string upper(capstone);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// ---------------------------------------------------------------------------
// Addresses, compared as linear forms: a coefficient per general register plus
// a displacement. "[EAX+4198400]" is EAX*1 + 4198400 whether EAX was encoded
// as the base or as an index with scale 1, so the two compare equal.

constexpr std::array<std::string_view, 8> kRegisterNames = {"EAX", "ECX", "EDX", "EBX",
                                                            "ESP", "EBP", "ESI", "EDI"};
constexpr std::array<x86_reg, 8> kCapstoneRegisters = {X86_REG_EAX, X86_REG_ECX, X86_REG_EDX,
                                                       X86_REG_EBX, X86_REG_ESP, X86_REG_EBP,
                                                       X86_REG_ESI, X86_REG_EDI};

struct Address {
    std::array<std::int64_t, 8> coefficients{};
    std::int64_t displacement = 0;
    bool operator==(const Address&) const = default;
};

std::string ToString(const Address& address) {
    std::string text = "[";
    for (std::size_t reg = 0; reg < 8; ++reg) {
        if (address.coefficients[reg] == 0) continue;
        text += kRegisterNames[reg];
        text += '*';
        text += std::to_string(address.coefficients[reg]);
        text += " + ";
    }
    text += std::to_string(address.displacement);
    text += ']';
    return text;
}

struct ScaleText {
    std::int64_t factor;
    std::string_view text;
};
constexpr std::array<ScaleText, 3> kScaleTexts = {{{2, "*2 +"}, {4, "*4 +"}, {8, "*8 +"}}};

std::optional<std::size_t> RegisterAt(std::string_view text) {
    for (std::size_t reg = 0; reg < kRegisterNames.size(); ++reg) {
        if (text.starts_with(kRegisterNames[reg])) return reg;
    }
    return std::nullopt;
}

// Reads the bracketed operand of a memory-form text ("FLD [ECX*4 +EAX+-8]"):
// terms "REG", "REG*2 +", "REG*4 +", "REG*8 +" joined by "+", then a decimal
// displacement, optionally after a "+". Nullopt when the text is not of that shape.
std::optional<Address> ParseTarvixOperand(std::string_view text) {
    const std::size_t open = text.find(" [");
    if (open == std::string_view::npos || !text.ends_with(']')) return std::nullopt;
    std::string_view rest = text.substr(open + 2, text.size() - open - 3);
    Address address;
    bool any_register = false;
    while (const std::optional<std::size_t> reg = RegisterAt(rest)) {
        any_register = true;
        rest.remove_prefix(3);
        std::int64_t scale = 1;
        for (const auto& [factor, scale_text] : kScaleTexts) {
            if (rest.starts_with(scale_text)) {
                scale = factor;
                rest.remove_prefix(scale_text.size());
                if (rest.empty()) return std::nullopt;
            }
        }
        address.coefficients[*reg] += scale;
        if (scale != 1) continue;  // the scale text ends with the "+"
        if (rest.size() > 1 && rest[0] == '+' && RegisterAt(rest.substr(1))) {
            rest.remove_prefix(1);
            continue;
        }
        break;
    }
    if (rest.empty()) {
        if (!any_register) return std::nullopt;
        return address;
    }
    if (any_register && rest[0] == '+') rest.remove_prefix(1);
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), address.displacement);
    if (error != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    return address;
}

std::optional<Address> CapstoneAddress(const cs_x86_op& operand) {
    Address address;
    const auto add = [&](unsigned reg, std::int64_t coefficient) {
        const auto* found = std::find(kCapstoneRegisters.begin(), kCapstoneRegisters.end(), reg);
        if (found == kCapstoneRegisters.end()) return false;
        address.coefficients[static_cast<std::size_t>(found - kCapstoneRegisters.begin())] +=
            coefficient;
        return true;
    };
    if (operand.mem.base != X86_REG_INVALID && !add(operand.mem.base, 1)) return std::nullopt;
    // Capstone leaves an arbitrary scale when there is no index.
    if (operand.mem.index != X86_REG_INVALID && !add(operand.mem.index, operand.mem.scale))
        return std::nullopt;
    address.displacement = operand.mem.disp;
    return address;
}

// ---------------------------------------------------------------------------

class Capstone {
public:
    Capstone() {
        ok_ = cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) == CS_ERR_OK &&
              cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
        if (ok_) insn_ = cs_malloc(handle_);
        ok_ = ok_ && insn_ != nullptr;
    }
    ~Capstone() {
        if (insn_ != nullptr) cs_free(insn_, 1);
        if (handle_ != 0) cs_close(&handle_);
    }
    Capstone(const Capstone&) = delete;
    Capstone& operator=(const Capstone&) = delete;

    bool ok() const { return ok_; }

    // Decodes the first instruction of `bytes`.
    bool Decode(std::span<const std::uint8_t> bytes) {
        const std::uint8_t* code = bytes.data();
        std::size_t size = bytes.size();
        std::uint64_t address = 0x401000;
        return cs_disasm_iter(handle_, &code, &size, &address, insn_);
    }
    const cs_insn& insn() const { return *insn_; }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
    bool ok_ = false;
};

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        text += digits;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// Compares the decoder with Capstone on byte strings and collects every
// disagreement as a line naming the bytes.
class Comparison {
public:
    explicit Comparison(Capstone& capstone) : capstone_(capstone) {}

    void Check(std::span<const std::uint8_t> bytes) {
        ++checked_;
        const tarvix::ByteReader reader(bytes);
        std::string text;
        std::int32_t length = 0;
        const bool tarvix = tarvix::x87::DecodeInstruction(reader, 0, text, length);
        const int quick_length = tarvix::x87::InstructionLength(reader, 0);
        const bool capstone = capstone_.Decode(bytes);
        const cs_insn& insn = capstone_.insn();
        const std::string_view capstone_mnemonic = capstone ? insn.mnemonic : "";
        const std::size_t shown =
            std::max<std::size_t>({2, tarvix ? static_cast<std::size_t>(length) : 0,
                                   capstone ? std::size_t{insn.size} : std::size_t{0}});
        const std::string where = Hex(bytes.first(std::min(shown, bytes.size()))) + ": ";
        const std::string capstone_text = capstone ? "Capstone \"" + std::string(insn.mnemonic) +
                                                         " " + insn.op_str + "\" (" +
                                                         std::to_string(insn.size) + " bytes)"
                                                   : "Capstone decodes nothing";

        if (quick_length != (tarvix ? length : 0)) {
            Fail(where + "InstructionLength " + std::to_string(quick_length) +
                 " but DecodeInstruction " + (tarvix ? std::to_string(length) : "false"));
        }
        const CapstoneOnlyEncoding* only = FindCapstoneOnly(bytes[0], bytes[1]);
        if (!tarvix) {
            if (capstone && only == nullptr) {
                Fail(where + "decoder answers false, " + capstone_text +
                     ", and kCapstoneOnly lacks it");
            } else if (!capstone && only != nullptr) {
                Fail(where + "listed in kCapstoneOnly but Capstone decodes nothing");
            } else if (capstone && capstone_mnemonic != only->capstone_mnemonic) {
                Fail(where + "listed in kCapstoneOnly as \"" +
                     std::string(only->capstone_mnemonic) + "\" but " + capstone_text);
            }
            return;
        }

        const std::string decoded =
            "decoder \"" + text + "\" (" + std::to_string(length) + " bytes)";
        if (only != nullptr) Fail(where + "listed in kCapstoneOnly but " + decoded);
        if (!capstone) {
            Fail(where + decoded + ", " + capstone_text);
            return;
        }
        if (static_cast<std::size_t>(length) != insn.size)
            Fail(where + decoded + ", " + capstone_text);

        const std::string mnemonic = text.substr(0, text.find(' '));
        if (mnemonic != ExpectedMnemonic(capstone_mnemonic)) {
            Fail(where + "mnemonic: " + decoded + ", " + capstone_text);
        }

        const cs_x86& detail = insn.detail->x86;
        if (bytes[1] < 0xC0) {
            CompareMemoryOperand(where, text, detail, capstone_text);
        } else {
            CompareStackOperand(where, text, detail, capstone_text);
        }
    }

    const std::vector<std::string>& failures() const { return failures_; }
    std::size_t failure_count() const { return failure_count_; }
    std::size_t checked() const { return checked_; }

private:
    void CompareMemoryOperand(const std::string& where, const std::string& text,
                              const cs_x86& detail, const std::string& capstone_text) {
        const std::optional<Address> tarvix = ParseTarvixOperand(text);
        if (!tarvix) {
            Fail(where + "cannot read the operand of \"" + text + "\"");
            return;
        }
        const cs_x86_op* memory = nullptr;
        for (std::uint8_t i = 0; i < detail.op_count; ++i) {
            if (detail.operands[i].type == X86_OP_MEM) memory = &detail.operands[i];
        }
        const std::optional<Address> reference = memory ? CapstoneAddress(*memory) : std::nullopt;
        if (!reference) {
            Fail(where + "no general-register memory operand in " + capstone_text);
        } else if (*tarvix != *reference) {
            Fail(where + "address: decoder \"" + text + "\" reads as " + ToString(*tarvix) + ", " +
                 capstone_text + " as " + ToString(*reference));
        }
    }

    // A stack form "MNEMONIC ST(0),ST(i)" must name a stack register that
    // Capstone's operands name too.
    void CompareStackOperand(const std::string& where, const std::string& text,
                             const cs_x86& detail, const std::string& capstone_text) {
        constexpr std::string_view kStackForm = " ST(0),ST(";
        const std::size_t at = text.find(kStackForm);
        if (at == std::string::npos) return;  // fixed form
        const int stack_index = text[at + kStackForm.size()] - '0';
        bool named = false;
        for (std::uint8_t i = 0; i < detail.op_count; ++i) {
            named = named || (detail.operands[i].type == X86_OP_REG &&
                              detail.operands[i].reg == X86_REG_ST0 + stack_index);
        }
        if (!named) Fail(where + "stack register: decoder \"" + text + "\", " + capstone_text);
    }

    void Fail(std::string message) {
        ++failure_count_;
        if (failures_.size() < kShownFailures) failures_.push_back(std::move(message));
    }

    static constexpr std::size_t kShownFailures = 40;
    Capstone& capstone_;
    std::vector<std::string> failures_;
    std::size_t failure_count_ = 0;
    std::size_t checked_ = 0;
};

std::string Report(const Comparison& comparison) {
    std::string report = std::to_string(comparison.failure_count()) + " disagreements in " +
                         std::to_string(comparison.checked()) + " byte strings";
    for (const std::string& line : comparison.failures()) report += "\n  " + line;
    return report;
}

// Bytes after the instruction; 90 is NOP, so a decoder that reads too far
// would see a plausible byte.
constexpr std::uint8_t kPadding = 0x90;
constexpr std::size_t kBufferSize = 16;

constexpr std::array<std::uint32_t, 6> kDisp32Patterns = {0x00000000, 0x7FFFFFFF, 0x80000000,
                                                          0xFFFFFFFF, 0x00401000, 0xFFFFFFF8};
constexpr std::array<std::uint8_t, 5> kDisp8Patterns = {0x00, 0x7F, 0x80, 0xFF, 0xF8};

// Displacement bytes of a 32-bit memory operand (IA-32 ModR/M and SIB tables).
int DisplacementBytes(std::uint8_t modrm, std::uint8_t sib) {
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    if (mod == 1) return 1;
    if (mod == 2) return 4;
    if (rm == 5 || (rm == 4 && (sib & 7) == 5)) return 4;
    return 0;
}

class X87CapstoneTest : public testing::TestWithParam<std::uint8_t> {
protected:
    void SetUp() override { ASSERT_TRUE(capstone_.ok()) << "Capstone could not be opened"; }

    Capstone capstone_;
};

TEST_P(X87CapstoneTest, RegisterFormsAgree) {
    Comparison comparison(capstone_);
    for (int modrm = 0xC0; modrm <= 0xFF; ++modrm) {
        std::array<std::uint8_t, kBufferSize> bytes;
        bytes.fill(kPadding);
        bytes[0] = GetParam();
        bytes[1] = static_cast<std::uint8_t>(modrm);
        comparison.Check(bytes);
    }
    EXPECT_EQ(comparison.failure_count(), 0u) << Report(comparison);
}

// Every ModR/M byte below C0, every SIB byte where one follows, and
// displacement patterns: disp8 takes all 256 values without a SIB byte and
// the patterns of kDisp8Patterns with one.
TEST_P(X87CapstoneTest, MemoryFormsAgree) {
    Comparison comparison(capstone_);
    for (int modrm = 0x00; modrm < 0xC0; ++modrm) {
        const bool has_sib = (modrm & 7) == 4;
        for (int sib = 0; sib < (has_sib ? 256 : 1); ++sib) {
            std::array<std::uint8_t, kBufferSize> bytes;
            bytes.fill(kPadding);
            bytes[0] = GetParam();
            bytes[1] = static_cast<std::uint8_t>(modrm);
            if (has_sib) bytes[2] = static_cast<std::uint8_t>(sib);
            const std::size_t disp_at = has_sib ? 3 : 2;
            switch (DisplacementBytes(bytes[1], static_cast<std::uint8_t>(sib))) {
                case 0:
                    comparison.Check(bytes);
                    break;
                case 1:
                    if (has_sib) {
                        for (const std::uint8_t disp : kDisp8Patterns) {
                            bytes[disp_at] = disp;
                            comparison.Check(bytes);
                        }
                    } else {
                        for (int disp = 0; disp < 256; ++disp) {
                            bytes[disp_at] = static_cast<std::uint8_t>(disp);
                            comparison.Check(bytes);
                        }
                    }
                    break;
                default:
                    for (const std::uint32_t disp : kDisp32Patterns) {
                        for (std::size_t i = 0; i < 4; ++i) {
                            bytes[disp_at + i] = static_cast<std::uint8_t>(disp >> (8 * i));
                        }
                        comparison.Check(bytes);
                    }
                    break;
            }
        }
    }
    EXPECT_EQ(comparison.failure_count(), 0u) << Report(comparison);
}

INSTANTIATE_TEST_SUITE_P(EscapeBytes, X87CapstoneTest,
                         testing::Values<std::uint8_t>(0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE,
                                                       0xDF),
                         ::tarvix::testing::CaseNamesBy([](std::uint8_t escape) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Escape%02X", escape);
                             return std::string(name);
                         }));

}  // namespace
