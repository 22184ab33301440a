#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "pe_layout.h"

// A PE image read by RVA, as the loader lays it out, for the readers of the
// structures a compiler writes into it. Every read names the RVA and length
// it wants; bytes that no section holds in the file, or that run past the
// section's file bytes, read as nothing.
namespace tarvix::check {

// The little-endian dword at `p`, read whole where the host is little-endian.
inline std::uint32_t DWordOf(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        return LittleEndianDWord(p);
    }
}

// The first aligned offset from `at` (aligned) whose dword, less `base` in 32
// bits, is below `span`: every dword that holds an address in [base, base +
// span), and where that range wraps around some others, which the caller
// tells apart. The end of the last whole dword when there is none.
inline std::int64_t NextDWordNear(std::span<const std::uint8_t> image, std::int64_t at,
                                  std::uint32_t base, std::uint32_t span) {
    const std::uint8_t* const bytes = image.data();
    const auto size = static_cast<std::int64_t>(image.size());
    // Most of a file holds no such dword: whole blocks are passed over at once.
    constexpr std::int64_t kBlock = 64;
    for (; at + kBlock <= size; at += kBlock) {
        std::uint32_t near = 0;
        for (std::int64_t i = 0; i < kBlock; i += 4)
            near |= static_cast<std::uint32_t>(DWordOf(bytes + at + i) - base < span);
        if (near != 0) break;
    }
    for (; at + 4 <= size; at += 4) {
        if (DWordOf(bytes + at) - base < span) return at;
    }
    return at;
}

class ImageView {
public:
    ImageView(std::span<const std::uint8_t> image, const pe::PELayout& layout);

    const pe::PELayout& Layout() const { return layout_; }
    std::span<const std::uint8_t> Image() const { return image_; }

    // The file offset of `count` bytes from `rva`, all in one section's file
    // bytes, or -1.
    std::int64_t Offset(std::uint32_t rva, std::uint32_t count) const;

    std::optional<std::uint8_t> Byte(std::uint32_t rva) const;
    std::optional<std::uint16_t> Word(std::uint32_t rva) const;
    std::optional<std::uint32_t> DWord(std::uint32_t rva) const;
    // The RVA of the address that the dword at `rva` holds, when the dword is
    // there and the address lies in the image (not 0, not below its base).
    std::optional<std::uint32_t> AddressAt(std::uint32_t rva) const;
    // A Pascal string at `rva`: a length byte, then that many bytes.
    std::optional<std::string_view> ShortStringAt(std::uint32_t rva) const;

    // Whether `rva` is a byte of an executable section that the file holds.
    // Asked of millions of values, so answered from the few ranges of code.
    bool IsCode(std::uint32_t rva) const {
        if (rva - code_start_ >= code_span_) return false;
        // Sorted and apart, as the sections are (pe_layout.h).
        const auto after = std::upper_bound(
            code_.begin(), code_.end(), rva,
            [](std::uint32_t value, const std::pair<std::uint32_t, std::uint32_t>& range) {
                return value < range.first;
            });
        return after != code_.begin() && rva - (after - 1)->first < (after - 1)->second;
    }
    // Whether the address value `address` (not an RVA) names such a byte.
    bool IsCodeAddress(std::uint32_t address) const {
        const auto rva = layout_.RvaOfAddress(address);
        return rva && IsCode(*rva);
    }
    // The first aligned offset of `bytes` from `at` on whose dword may be an
    // address in the code (IsCodeAddress tells), or the end: most dwords of
    // a file are passed over a block at a time.
    std::int64_t NextCodeAddressLike(std::span<const std::uint8_t> bytes, std::int64_t at) const {
        return NextDWordNear(
            bytes, at, static_cast<std::uint32_t>(layout_.image_base) + code_start_, code_span_);
    }
    // The bytes of `section` that the file holds.
    std::span<const std::uint8_t> BytesOf(const pe::Section& section) const {
        return image_.subspan(static_cast<std::size_t>(section.file_offset), section.size);
    }

private:
    std::span<const std::uint8_t> image_;
    const pe::PELayout& layout_;
    // The executable sections' RVAs: {start, size}, and the span from the
    // first's start to the last's end.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_;
    std::uint32_t code_start_ = 0;
    std::uint32_t code_span_ = 0;
};

}  // namespace tarvix::check
