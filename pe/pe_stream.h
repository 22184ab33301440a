#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "byte_reader.h"
#include "byte_source.h"

// Every byte the PE reader takes from a file goes through PEStream, which
// cannot step outside the file: offsets and sizes are checked in 64 bits
// (RangeInside), so a crafted offset cannot wrap around.
namespace tarvix::pe {

// Opens an existing file read-only (OpenReadOnlyFile); throws FileOpenError
// when it cannot.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& path);

// A positioned reader over a source. The position may be set anywhere, even
// before the start or past the end; a read there gets nothing.
class PEStream {
public:
    explicit PEStream(std::unique_ptr<ByteSource> source);

    std::int64_t Size() const { return size_; }
    std::int64_t Position() const { return position_; }
    void Seek(std::int64_t position) { position_ = position; }
    bool BeforeEnd() const { return position_ < size_; }

    // Reads up to out.size() bytes, advances the position by the count read
    // and answers it. The bytes of `out` that the file did not supply are zero.
    std::size_t Read(std::span<std::uint8_t> out);

    // The bytes from `at` on, at most `limit` of them, that the source holds
    // in one piece (ByteSource::View): valid until the next read; the position
    // stays. Empty outside the file.
    std::span<const std::uint8_t> View(std::int64_t at, std::size_t limit);

    // A read that must be complete: throws StreamReadError otherwise.
    void ReadBuffer(std::span<std::uint8_t> out);

    // Reads a 32-bit little-endian value that must be complete.
    std::uint32_t ReadDWordComplete();

    // Reads a 32-bit little-endian value; missing bytes count as zero.
    std::uint32_t ReadDWord();

    // Whether [offset, offset + count) lies inside the file.
    bool Holds(std::int64_t offset, std::int64_t count) const {
        return RangeInside(offset, count, size_);
    }

private:
    std::unique_ptr<ByteSource> source_;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
};

}  // namespace tarvix::pe
