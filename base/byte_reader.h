#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvix {

// Whether [offset, offset + count) lies inside `size` bytes. Computed in 64
// bits, so a crafted offset cannot wrap around; every bounded reader asks this.
constexpr bool RangeInside(std::int64_t offset, std::int64_t count, std::int64_t size) {
    return offset >= 0 && count >= 0 && count <= size - offset;
}

// Little-endian 16- and 32-bit values at `p`; the caller has checked that the
// bytes are there.
inline std::uint16_t LittleEndianWord(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t LittleEndianDWord(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Read-only window onto a byte buffer. Every access by offset goes through
// Has().
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }

    bool Has(std::int64_t offset, std::int64_t count) const {
        return RangeInside(offset, count, Size());
    }

    // Callers check Has(offset, 1) first.
    std::uint8_t Byte(std::int64_t offset) const {
        return bytes_[static_cast<std::size_t>(offset)];
    }

    // Little-endian 16-bit value; callers check Has(offset, 2) first.
    std::uint16_t Word(std::int64_t offset) const {
        return LittleEndianWord(bytes_.data() + offset);
    }

    // Little-endian 32-bit value; callers check Has(offset, 4) first.
    std::uint32_t DWord(std::int64_t offset) const {
        return LittleEndianDWord(bytes_.data() + offset);
    }

    const std::uint8_t* Data() const { return bytes_.data(); }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace tarvix
