#include "gcc_structures.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvix::check {
namespace {

// The records of .eh_frame (the LSB Core specification, "Exception Frames",
// after DWARF's call frame information, DWARF 4 section 6.4.1):
//   length: 4 bytes (0xFFFFFFFF: a 64-bit length, not used in PE32; 0: the end)
//   CIE: id 0; version 1 or 3; augmentation, a NUL-terminated string; code
//        alignment (ULEB128), data alignment (SLEB128), return address
//        register (a byte in version 1, ULEB128 in 3); with a 'z'
//        augmentation, the length of the augmentation data (ULEB128) and
//        the data: 'R' the FDE pointer encoding, 'P' the personality
//        routine's encoding and pointer, 'L' the LSDA encoding, 'S' nothing.
//   FDE: the distance from this field back to its CIE; the function's first
//        address and its length, in the CIE's 'R' encoding.
constexpr std::uint32_t kCieId = 0;
constexpr std::uint32_t kLong64 = 0xFFFFFFFF;
// What GCC writes for x86: instructions of any byte length, stack slots of
// 4 bytes, the return address in DWARF register 8 (EIP).
constexpr std::uint64_t kCodeAlignment = 1;
constexpr std::int64_t kDataAlignment = -4;
constexpr std::uint64_t kReturnAddressRegister = 8;
// Pointer encodings (DW_EH_PE_*): the format in the low nibble, how it
// applies in the high one.
constexpr std::uint8_t kFormatMask = 0x0F;
constexpr std::uint8_t kAbsolutePointer = 0x00;
constexpr std::uint8_t kUnsigned4 = 0x03;
constexpr std::uint8_t kSigned4 = 0x0B;
constexpr std::uint8_t kUnsigned2 = 0x02;
constexpr std::uint8_t kSigned2 = 0x0A;
constexpr std::uint8_t kUnsigned8 = 0x04;
constexpr std::uint8_t kSigned8 = 0x0C;
constexpr std::uint8_t kApplicationMask = 0x70;
constexpr std::uint8_t kPcRelative = 0x10;
constexpr std::uint8_t kIndirect = 0x80;
constexpr std::uint8_t kOmit = 0xFF;

// A cursor over one record's bytes.
class RecordReader {
public:
    RecordReader(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end)
        : bytes_(bytes), at_(at), end_(end) {}

    std::size_t At() const { return at_; }
    bool Byte(std::uint8_t& value) {
        if (at_ >= end_) return false;
        value = bytes_[at_++];
        return true;
    }
    bool DWord(std::uint32_t& value) {
        if (end_ - at_ < 4) return false;
        value = LittleEndianDWord(bytes_.data() + at_);
        at_ += 4;
        return true;
    }
    bool Skip(std::uint64_t count) {
        if (count > end_ - at_) return false;
        at_ += static_cast<std::size_t>(count);
        return true;
    }
    bool Uleb(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t byte = 0;
            if (!Byte(byte)) return false;
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }
    bool Sleb(std::int64_t& value) {
        std::uint64_t bits = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t byte = 0;
            if (!Byte(byte)) return false;
            bits |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) {
                if ((byte & 0x40) != 0 && shift + 7 < 64) bits |= ~std::uint64_t{0} << (shift + 7);
                value = static_cast<std::int64_t>(bits);
                return true;
            }
        }
        return false;
    }
    bool String(std::string_view& value) {
        const auto* begin = bytes_.data() + at_;
        const auto* end = bytes_.data() + end_;
        const auto* nul = std::find(begin, end, std::uint8_t{0});
        if (nul == end) return false;
        value = std::string_view(reinterpret_cast<const char*>(begin),
                                 static_cast<std::size_t>(nul - begin));
        at_ += value.size() + 1;
        return true;
    }
    // A pointer of `encoding` whose value fits in 32 bits; false for the
    // encodings GCC does not write in 32-bit images.
    bool Pointer(std::uint8_t encoding, std::uint32_t& value) {
        switch (encoding & kFormatMask) {
            case kAbsolutePointer:
            case kUnsigned4:
            case kSigned4:
                return DWord(value);
            default:
                return false;
        }
    }
    // The size of a pointer of `encoding`, to step over one.
    static std::optional<std::uint32_t> PointerSize(std::uint8_t encoding) {
        switch (encoding & kFormatMask) {
            case kAbsolutePointer:
            case kUnsigned4:
            case kSigned4:
                return 4;
            case kUnsigned2:
            case kSigned2:
                return 2;
            case kUnsigned8:
            case kSigned8:
                return 8;
            default:
                return std::nullopt;
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_;
    std::size_t end_;
};

struct Cie {
    std::size_t at;  // its length field, within the section
    std::uint8_t pointer_encoding = kAbsolutePointer;
};

std::optional<Cie> ReadCie(RecordReader& record, std::size_t at) {
    std::uint8_t version = 0;
    std::string_view augmentation;
    std::uint64_t code_alignment = 0;
    std::int64_t data_alignment = 0;
    std::uint64_t return_register = 0;
    if (!record.Byte(version) || (version != 1 && version != 3) || !record.String(augmentation) ||
        !record.Uleb(code_alignment) || !record.Sleb(data_alignment))
        return std::nullopt;
    if (version == 1) {
        std::uint8_t byte = 0;
        if (!record.Byte(byte)) return std::nullopt;
        return_register = byte;
    } else if (!record.Uleb(return_register)) {
        return std::nullopt;
    }
    if (code_alignment != kCodeAlignment || data_alignment != kDataAlignment ||
        return_register != kReturnAddressRegister)
        return std::nullopt;
    Cie cie{at};
    if (augmentation.empty()) return cie;
    if (augmentation.front() != 'z') return std::nullopt;
    std::uint64_t data_length = 0;
    if (!record.Uleb(data_length)) return std::nullopt;
    const std::size_t data_end = record.At() + static_cast<std::size_t>(data_length);
    for (const char letter : augmentation.substr(1)) {
        std::uint8_t encoding = 0;
        switch (letter) {
            case 'R':
                if (!record.Byte(cie.pointer_encoding)) return std::nullopt;
                break;
            case 'L':
                if (!record.Byte(encoding)) return std::nullopt;
                break;
            case 'P': {
                if (!record.Byte(encoding)) return std::nullopt;
                const auto size = RecordReader::PointerSize(encoding);
                if (!size || !record.Skip(*size)) return std::nullopt;
                break;
            }
            case 'S':
                break;
            default:
                return std::nullopt;
        }
    }
    if (record.At() > data_end) return std::nullopt;
    return cie;
}

// The functions the FDEs of `section` name, or nothing when it does not
// parse whole as an .eh_frame.
std::vector<std::uint32_t> ReadEhFrame(const ImageView& view, const pe::Section& section) {
    const auto bytes =
        view.Image().subspan(static_cast<std::size_t>(section.file_offset), section.size);
    std::vector<Cie> cies;
    std::vector<std::uint32_t> functions;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::uint32_t length = LittleEndianDWord(bytes.data() + at);
        if (length == 0) break;
        if (length == kLong64 || length < 4 || length > bytes.size() - at - 4) return {};
        const std::size_t end = at + 4 + length;
        RecordReader record(bytes, at + 4, end);
        std::uint32_t id = 0;
        record.DWord(id);
        if (id == kCieId) {
            const auto cie = ReadCie(record, at);
            if (!cie) return {};
            cies.push_back(*cie);
        } else {
            // The CIE lies `id` bytes before the id field.
            const std::size_t id_field = at + 4;
            if (id > id_field) return {};
            const std::size_t cie_at = id_field - id;
            const auto cie =
                std::lower_bound(cies.begin(), cies.end(), cie_at,
                                 [](const Cie& c, std::size_t value) { return c.at < value; });
            if (cie == cies.end() || cie->at != cie_at) return {};
            const std::uint8_t encoding = cie->pointer_encoding;
            const std::size_t field = record.At();
            std::uint32_t begin = 0;
            std::uint32_t range = 0;
            if ((encoding & kIndirect) != 0 || encoding == kOmit ||
                !record.Pointer(encoding, begin) ||
                !record.Pointer(static_cast<std::uint8_t>(encoding & kFormatMask), range))
                return {};
            std::optional<std::uint32_t> rva;
            switch (encoding & kApplicationMask) {
                case 0:
                    rva = view.Layout().RvaOfAddress(begin);
                    break;
                case kPcRelative:
                    rva = section.rva + static_cast<std::uint32_t>(field) + begin;
                    break;
                default:
                    return {};
            }
            // A function wholly inside the code, or no entry of a table
            // that describes this image.
            if (!rva || range == 0 || !view.IsCode(*rva) || !view.IsCode(*rva + range - 1) ||
                view.Layout().SectionAt(*rva) != view.Layout().SectionAt(*rva + range - 1))
                return {};
            functions.push_back(*rva);
        }
        at = end;
    }
    if (cies.empty()) return {};
    return functions;
}

}  // namespace

StructureFindings FindGccStructures(const ImageView& view) {
    StructureFindings findings;
    if (view.Layout().pe32_plus) return findings;
    for (const pe::Section& section : view.Layout().sections) {
        if (section.executable) continue;
        const std::vector<std::uint32_t> functions = ReadEhFrame(view, section);
        findings.code.insert(findings.code.end(), functions.begin(), functions.end());
    }
    return findings;
}

}  // namespace tarvix::check
