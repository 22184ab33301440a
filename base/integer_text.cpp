/*
 * Turns the text of a number field into a signed 32-bit value, and a 32-bit value back into "$"
 * text. ReadInteger skips leading spaces and picks the hexadecimal or decimal reader by prefix;
 * both give a status together with a value. IntegerFromText and CheckIntegerText share that one
 * path, so a value comes back exactly when the status is kInteger.
 */
#include "integer_text.h"

#include <array>

namespace tarvix {
namespace {

// None of these begins another, so their order does not matter.
constexpr std::array<std::string_view, 5> kHexPrefixes = {"0x", "0X", "$", "x", "X"};

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Reading {
    IntegerTextStatus status;
    std::int32_t value;
};

constexpr Reading kNotAnInteger{IntegerTextStatus::kNotAnInteger, 0};

// Every digit is checked before the range, so that "99999999999x" is no integer
// rather than too large.
Reading HexadecimalFromText(std::string_view digits) {
    if (digits.empty()) return kNotAnInteger;
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        const int digit = HexDigitValue(c);
        if (digit < 0) return kNotAnInteger;
        value = value * 16 + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFu) {  // a ninth significant digit
            too_large = true;
            // Starting again from 0 keeps a long digit string from overflowing 64 bits while the
            // loop checks the remaining characters; too_large keeps the verdict.
            value = 0;
        }
    }
    if (too_large) return {IntegerTextStatus::kOutOfRange, 0};
    return {IntegerTextStatus::kInteger,
            static_cast<std::int32_t>(static_cast<std::uint32_t>(value))};
}

Reading DecimalFromText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return kNotAnInteger;
    // The negative side reaches one further: "-2147483648" is read, "2147483648" is out of range.
    // The 64-bit magnitude lets that limit be held and negated without overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return kNotAnInteger;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            too_large = true;
            magnitude = 0;
        }
    }
    if (too_large) return {IntegerTextStatus::kOutOfRange, 0};
    return {IntegerTextStatus::kInteger,
            static_cast<std::int32_t>(negative ? -magnitude : magnitude)};
}

Reading ReadInteger(std::string_view text) {
    // Text of spaces alone becomes empty and ends as kNotAnInteger. Tabs and trailing spaces are
    // not skipped, so the digit checks reject them.
    const auto first = text.find_first_not_of(' ');
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
    for (std::string_view prefix : kHexPrefixes) {
        if (text.starts_with(prefix)) return HexadecimalFromText(text.substr(prefix.size()));
    }
    return DecimalFromText(text);
}

}  // namespace

std::optional<std::int32_t> IntegerFromText(std::string_view text) {
    const Reading reading = ReadInteger(text);
    if (reading.status != IntegerTextStatus::kInteger) return std::nullopt;
    return reading.value;
}

IntegerTextStatus CheckIntegerText(std::string_view text) {
    return ReadInteger(text).status;
}

std::string HexFieldText(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "$00000000";
    // Fills from the last digit back, leaving "$" at index 0: 0x1A puts A at 8 and 1 at 7, giving
    // "$0000001A".
    for (int i = 8; i >= 1; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    return text;
}

}  // namespace tarvix
