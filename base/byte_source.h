#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Random access to the bytes of a file on disk or of a buffer in memory, for
// readers that take small pieces from many places of a file they do not load.
namespace tarvix {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::int64_t Size() const = 0;
    // Copies the bytes at [offset, offset + out.size()) that lie inside the
    // source into out and answers how many that was; offset is inside the source.
    virtual std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
    // The bytes from `offset` on, at most `limit` of them, where the source
    // holds them in one piece: a prefix of what ReadAt would copy, possibly
    // shorter (empty past the end). They stay valid until the next call on
    // the source; a reader that looks at many short stretches once each
    // (names, to hash them) is spared copying them.
    virtual std::span<const std::uint8_t> View(std::int64_t offset, std::size_t limit) = 0;
};

// Opens an existing file read-only, letting other programs go on reading,
// writing, renaming and deleting it; null when it cannot be opened or is a
// folder.
std::unique_ptr<ByteSource> OpenReadOnlyFile(const std::string& path);

// A view of `bytes`, which must outlive the source.
std::unique_ptr<ByteSource> MemorySource(std::span<const std::uint8_t> bytes);

}  // namespace tarvix
