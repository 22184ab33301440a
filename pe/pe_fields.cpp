/*
 * Reads header fields of one, two or four bytes as unsigned values and turns 32-bit numbers into
 * the hexadecimal or decimal text of the listings.
 */
#include "pe_fields.h"

#include "byte_reader.h"

namespace tarvix::pe {

// A field that does not fit whole in the header gives 0, which callers cannot tell from a stored
// zero.
std::uint32_t ReadField(std::span<const std::uint8_t> header, int offset, int width) {
    const ByteReader reader(header);
    if (!reader.Has(offset, width)) return 0;
    switch (width) {
        case 1:
            return reader.Byte(offset);
        case 2:
            return reader.Word(offset);
        default:
            return reader.DWord(offset);
    }
}

std::string TPEFileInfo::FormatNumber(std::int32_t value) const {
    std::string text;
    AppendNumber(text, value);
    return text;
}

void TPEFileInfo::AppendNumber(std::string& text, std::int32_t value) const {
    char digits[kLongestNumber];
    char* end = digits + sizeof digits;
    char* start = end;
    if (number_format_ == nfHex) {
        // 16 digits, of which the first 8 are always 0 for a 32-bit value.
        auto bits = static_cast<std::uint32_t>(value);
        // Digits come lowest first, so the buffer fills backwards from its end; -1 gives
        // 00000000FFFFFFFF.
        for (int i = 0; i < 8; ++i, bits >>= 4) *--start = "0123456789ABCDEF"[bits & 0xF];
        while (start > end - 16) *--start = '0';
    } else {
        // Negating as unsigned keeps the lowest value, -2147483648, from overflowing: its
        // magnitude is 2147483648.
        auto magnitude =
            value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
        // The body runs before the test so that 0 still gives one digit.
        do {
            *--start = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) *--start = '-';
    }
    text.append(start, end);
}

}  // namespace tarvix::pe
