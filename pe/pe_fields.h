#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "pe_file_info.h"

// The small pieces every part of the reader shares: the 32-bit RVA
// arithmetic of the format, the reads' fixed sizes, and text cut at a zero.
namespace tarvix::pe {

inline constexpr std::size_t kLibraryNameReadSize = std::tuple_size_v<TPEFileInfo::NameBuffer>;
inline constexpr std::size_t kEntryNameReadSize = 256;
// The longest text of FormatNumber: 16 hexadecimal digits.
inline constexpr std::size_t kLongestNumber = 16;

// The PE/COFF format does its RVA arithmetic in 32 bits; these helpers keep the
// wrap-around of that arithmetic explicit (and free of signed overflow).
inline std::int32_t Wrap(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

// delta = rva - file_offset (VirtualAddress - PointerToRawData) of the
// section found for a directory; every RVA of that directory becomes the file offset rva - delta.
inline std::int32_t DeltaOf(const SectionHeader& section) {
    return Wrap(section.rva - section.file_offset);
}

// A negative result stays negative: the stream reads nothing there.
inline std::int64_t OffsetOf(std::uint32_t rva, std::int32_t delta) {
    return Wrap(rva - static_cast<std::uint32_t>(delta));
}

// The bytes before the first zero byte, or all of them when there is none.
inline std::string_view TextBeforeZero(std::span<const std::uint8_t> bytes) {
    const auto* zero = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t size =
        zero == nullptr
            ? bytes.size()
            : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes.data());
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

}  // namespace tarvix::pe
