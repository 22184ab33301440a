#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvix {

// Read-only window onto a byte buffer. Every access by offset goes through
// Has(), which is computed in 64 bits so a crafted offset cannot wrap around.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }

    bool Has(std::int64_t offset, std::int64_t count) const {
        return offset >= 0 && count >= 0 && count <= Size() - offset;
    }

    // Callers check Has(offset, 1) first.
    std::uint8_t Byte(std::int64_t offset) const {
        return bytes_[static_cast<std::size_t>(offset)];
    }

    // Little-endian 32-bit value; callers check Has(offset, 4) first.
    std::uint32_t DWord(std::int64_t offset) const {
        const auto* p = bytes_.data() + offset;
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }

    const std::uint8_t* Data() const { return bytes_.data(); }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace tarvix
