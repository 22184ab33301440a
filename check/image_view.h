#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "byte_reader.h"
#include "pe_layout.h"

// A PE image read by RVA, as the loader lays it out, for the readers of the
// structures a compiler writes into it. Every read names the RVA and length
// it wants; bytes that no section holds in the file, or that run past the
// section's file bytes, read as nothing.
namespace tarvix::check {

class ImageView {
public:
    ImageView(std::span<const std::uint8_t> image, const pe::PELayout& layout)
        : image_(image), layout_(layout) {}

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
    bool IsCode(std::uint32_t rva) const;
    // Whether the address value `address` (not an RVA) names such a byte.
    bool IsCodeAddress(std::uint32_t address) const;

private:
    std::span<const std::uint8_t> image_;
    const pe::PELayout& layout_;
};

}  // namespace tarvix::check
