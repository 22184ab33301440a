#include "x86_decoder.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarvix::check {
namespace {

constexpr std::uint32_t kUnknown = 0;
constexpr std::uint32_t kByZydis = 0xFFFF;
constexpr std::uint32_t kByModRM = 1u << 31;
// Shapes kept at most: real code has a few thousand; crafted bytes get no
// more memory than this.
constexpr std::size_t kMaxShapes = 8192;
constexpr std::size_t kShapesAtOnce = 1024;
constexpr std::size_t kModRMTablesAtOnce = 128;

// Opcodes after which the next bytes decide what the instruction is
// (prefixes; VEX, EVEX and XOP; the three-byte maps; 3DNow!'s suffix): Zydis
// always decodes them. 0F xx at 256 + xx.
constexpr std::uint16_t kNoShape[] = {
    0x26,         0x2E,         0x36,         0x3E, 0x64, 0x65,
    0x66,         0x67,         0xF0,         0xF2, 0xF3,  // prefixes
    0x62,         0x8F,         0xC4,         0xC5,        // EVEX, XOP, VEX
    0x100 + 0x0F, 0x100 + 0x38, 0x100 + 0x3A,
};

// A displacement or immediate of `bits` at `p`, widened as Zydis widens it.
std::uint64_t ValueAt(const std::uint8_t* p, int bits, bool is_signed) {
    std::uint64_t value = 0;
    for (int i = 0; i < bits / 8; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    if (is_signed && bits < 64 && (value >> (bits - 1)) != 0) value |= ~std::uint64_t{0} << bits;
    return value;
}

}  // namespace

// The instruction of `shape` at `bytes`: the opcode's fields are the
// shape's; where the SIB byte, the displacement and the immediates lie, and
// what they hold, are these bytes'. False when they run past `available`.
bool X86Decoder::LayOut(const Shape& shape, const std::uint8_t* bytes, std::int64_t available,
                        ZydisDecodedInstruction& instruction) {
    // Zydis clears all 328 bytes of the instruction first; most decodings of
    // following code come through here, so only the fields Decode promises
    // are written. Raw fields this shape lacks must read as absent.
    auto& raw = instruction.raw;
    raw.prefix_count = 0;
    raw.modrm = {};
    raw.sib = {};
    raw.disp = {};
    raw.imm[0] = {};
    raw.imm[1] = {};
    instruction.encoding = ZYDIS_INSTRUCTION_ENCODING_LEGACY;
    instruction.operand_count = 0;
    instruction.operand_count_visible = 0;
    instruction.machine_mode = ZYDIS_MACHINE_MODE_LEGACY_32;
    instruction.stack_width = 32;
    instruction.mnemonic = shape.mnemonic;
    instruction.meta.category = shape.category;
    instruction.meta.branch_type = shape.branch_type;
    instruction.attributes = shape.attributes;
    instruction.opcode_map = shape.opcode_map;
    instruction.opcode = shape.opcode;
    instruction.operand_width = shape.operand_width;
    instruction.address_width = shape.address_width;
    std::int64_t at = shape.opcode_map == ZYDIS_OPCODE_MAP_0F ? 2 : 1;
    int displacement = shape.displacement;
    if ((shape.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0) {
        const std::uint8_t mod = shape.modrm >> 6;
        const std::uint8_t rm = shape.modrm & 7;
        raw.modrm.mod = mod;
        raw.modrm.reg = (shape.modrm >> 3) & 7;
        raw.modrm.rm = rm;
        raw.modrm.offset = static_cast<ZyanU8>(at);
        ++at;
        displacement = mod == 1 ? 8 : mod == 2 || (mod == 0 && rm == 5) ? 32 : 0;
        if (mod != 3 && rm == 4) {
            if (at >= available) return false;
            const std::uint8_t sib = bytes[at];
            raw.sib.scale = sib >> 6;
            raw.sib.index = (sib >> 3) & 7;
            raw.sib.base = sib & 7;
            raw.sib.offset = static_cast<ZyanU8>(at);
            ++at;
            if (mod == 0 && raw.sib.base == 5) displacement = 32;
        }
    }
    if (displacement != 0) {
        if (at + displacement / 8 > available) return false;
        raw.disp.value = static_cast<ZyanI64>(ValueAt(bytes + at, displacement, true));
        raw.disp.size = static_cast<ZyanU8>(displacement);
        raw.disp.offset = static_cast<ZyanU8>(at);
        at += displacement / 8;
    }
    for (int i = 0; i < 2; ++i) {
        const int bits = shape.immediate[i];
        if (bits == 0) continue;
        if (at + bits / 8 > available) return false;
        auto& imm = raw.imm[i];
        imm.is_signed = shape.signed_immediate[i];
        imm.is_relative = shape.relative_immediate[i];
        imm.value.u = ValueAt(bytes + at, bits, imm.is_signed);
        imm.size = static_cast<ZyanU8>(bits);
        imm.offset = static_cast<ZyanU8>(at);
        at += bits / 8;
    }
    instruction.length = static_cast<ZyanU8>(at);
    return true;
}

bool X86Decoder::SameFields(const ZydisDecodedInstruction& a, const ZydisDecodedInstruction& b) {
    return a.length == b.length && a.mnemonic == b.mnemonic && a.machine_mode == b.machine_mode &&
           a.meta.category == b.meta.category && a.meta.branch_type == b.meta.branch_type &&
           (a.attributes & ZYDIS_ATTRIB_HAS_MODRM) == (b.attributes & ZYDIS_ATTRIB_HAS_MODRM) &&
           a.opcode == b.opcode && a.opcode_map == b.opcode_map &&
           a.operand_width == b.operand_width && a.address_width == b.address_width &&
           a.raw.prefix_count == b.raw.prefix_count &&
           std::memcmp(&a.raw.modrm, &b.raw.modrm, sizeof a.raw.modrm) == 0 &&
           std::memcmp(&a.raw.sib, &b.raw.sib, sizeof a.raw.sib) == 0 &&
           std::memcmp(&a.raw.disp, &b.raw.disp, sizeof a.raw.disp) == 0 &&
           std::memcmp(&a.raw.imm, &b.raw.imm, sizeof a.raw.imm) == 0;
}

X86Decoder::X86Decoder(bool long_mode, bool reuse_shapes) {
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
    reuse_shapes_ = reuse_shapes && !long_mode;
    if (reuse_shapes_) {
        // Room for what real code needs at once, rather than growing (and
        // faulting in fresh pages) a few hundred times.
        by_modrm_.reserve(kModRMTablesAtOnce);
        shapes_.reserve(kShapesAtOnce);
    }
    for (const std::uint16_t opcode : kNoShape) by_opcode_[opcode] = kByZydis;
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
                        ZydisDecodedInstruction& instruction, std::uint32_t* shape) const {
    if (shape != nullptr) *shape = 0;
    if (available <= 0) return false;
    if (reuse_shapes_) {
        if (const std::uint32_t laid_out = DecodeByShape(bytes, available, instruction)) {
            if (shape != nullptr) *shape = laid_out;
            return true;
        }
    }
    ZydisDecoderContext context;
    const auto length = static_cast<ZyanUSize>(std::min<std::int64_t>(available, 15));
    if (!ZYAN_SUCCESS(
            ZydisDecoderDecodeInstruction(&minimal_, &context, bytes, length, &instruction)))
        return false;
    if (reuse_shapes_) Learn(bytes, available, instruction);
    return true;
}

std::uint32_t X86Decoder::DecodeByShape(const std::uint8_t* bytes, std::int64_t available,
                                        ZydisDecodedInstruction& instruction) const {
    const bool two_bytes = bytes[0] == 0x0F;
    if (two_bytes && available < 2) return 0;
    std::uint32_t shape = by_opcode_[two_bytes ? 0x100u + bytes[1] : bytes[0]];
    if ((shape & kByModRM) != 0) {
        const std::int64_t modrm = two_bytes ? 2 : 1;
        if (modrm >= available) return 0;
        shape = by_modrm_[shape & ~kByModRM][bytes[modrm]];
    }
    if (shape == kUnknown || shape == kByZydis) return 0;
    return LayOut(shapes_[shape - 1], bytes, available, instruction) ? shape : 0;
}

void X86Decoder::Learn(const std::uint8_t* bytes, std::int64_t available,
                       const ZydisDecodedInstruction& decoded) const {
    const bool two_bytes = decoded.opcode_map == ZYDIS_OPCODE_MAP_0F;
    if (decoded.raw.prefix_count != 0 ||
        (!two_bytes && decoded.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT) ||
        bytes[0] != (two_bytes ? 0x0F : decoded.opcode) ||
        (two_bytes && bytes[1] != decoded.opcode))
        return;
    std::uint32_t& entry = by_opcode_[two_bytes ? 0x100u + decoded.opcode : decoded.opcode];
    if (entry == kByZydis) return;
    const bool has_modrm = (decoded.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
    if (has_modrm && entry == kUnknown) {
        by_modrm_.emplace_back();
        by_modrm_.back().fill(kUnknown);
        entry = kByModRM | static_cast<std::uint32_t>(by_modrm_.size() - 1);
    }
    // An opcode decoded both with and without a ModR/M byte, or a shape that
    // fell short of what Zydis decoded: Zydis decodes it from now on.
    if (has_modrm != ((entry & kByModRM) != 0)) {
        entry = kByZydis;
        return;
    }
    std::uint32_t* slot = &entry;
    std::uint16_t* modrm_slot = nullptr;
    if (has_modrm) {
        modrm_slot = &by_modrm_[entry & ~kByModRM][bytes[two_bytes ? 2 : 1]];
        if (*modrm_slot == kByZydis) return;
    }
    const std::uint32_t known = has_modrm ? *modrm_slot : *slot;
    auto set = [&](std::uint32_t value) {
        if (has_modrm) {
            *modrm_slot = static_cast<std::uint16_t>(value);
        } else {
            *slot = value;
        }
    };
    if (known != kUnknown) {
        set(kByZydis);
        return;
    }
    if (shapes_.size() >= kMaxShapes) return;
    const auto& raw = decoded.raw;
    Shape shape{};
    shape.mnemonic = decoded.mnemonic;
    shape.category = decoded.meta.category;
    shape.branch_type = decoded.meta.branch_type;
    shape.attributes = decoded.attributes;
    shape.opcode_map = decoded.opcode_map;
    shape.opcode = decoded.opcode;
    shape.operand_width = decoded.operand_width;
    shape.address_width = decoded.address_width;
    shape.modrm = has_modrm ? bytes[two_bytes ? 2 : 1] : 0;
    shape.displacement = has_modrm ? 0 : raw.disp.size;
    for (int i = 0; i < 2; ++i) {
        shape.immediate[i] = raw.imm[i].size;
        shape.signed_immediate[i] = raw.imm[i].is_signed;
        shape.relative_immediate[i] = raw.imm[i].is_relative;
    }
    // The shape must lay out its own bytes as Zydis decoded them.
    ZydisDecodedInstruction laid_out;
    if (!LayOut(shape, bytes, available, laid_out) || !SameFields(laid_out, decoded)) {
        set(kByZydis);
        return;
    }
    shapes_.push_back(shape);
    set(static_cast<std::uint32_t>(shapes_.size()));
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
