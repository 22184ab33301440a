#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

// Reads a signed 32-bit integer from the text of a number field: leading
// spaces, then either decimal with an optional sign ("-12", "+4096") or
// hexadecimal after "$", "x", "X", "0x" or "0X" with at most 8 significant
// digits, taken as a 32-bit pattern ("$FFFFFFFF" is -1). The whole text must
// match; anything else gives nullopt.
std::optional<std::int32_t> IntegerFromText(std::string_view text);

// Why IntegerFromText gives nullopt, or that it does not.
enum class IntegerTextStatus {
    kInteger,
    kNotAnInteger,
    kOutOfRange,  // well formed, but more than 32 bits: "2147483648", "$100000000"
};
IntegerTextStatus CheckIntegerText(std::string_view text);

// "$" and 8 uppercase hexadecimal digits: the form the number fields show.
std::string HexFieldText(std::uint32_t value);

}  // namespace tarvix
