#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "large_table.h"

namespace tarvix::pe {

class PEStream;

// A sparse copy of a file: the 64-byte blocks that hold the bytes of every
// range marked while a directory is walked, each block held once however many
// ranges cover it. Whole blocks keep the bookkeeping at a bit per block. Crafted
// import tables can point thousands of names into one run of text, each name
// starting a byte further on; holding every name as a string of its own made
// the text grow with the number of names times their length (hundreds of
// times the file's size), where excerpts never exceed the file.
class FileExcerpts {
public:
    // Offsets of a directory are 32-bit signed: nothing at or past 2^31 plus
    // the longest read can be marked.
    static constexpr std::int64_t kReach = (std::int64_t{1} << 31) + 4096;
    static constexpr std::int64_t kBlockSize = 64;

    // `reach` may be raised for ranges known to lie in the file, up to 4 GiB.
    explicit FileExcerpts(std::int64_t file_size, std::int64_t reach = kReach);

    // Marks [offset, offset + count), clipped to the file.
    void Mark(std::int64_t offset, std::int64_t count);

    // Copies the marked bytes from `stream`; no marks may follow.
    void Fill(PEStream& stream);

    // The copied bytes from `offset` on, at most `limit` of them. `offset` was
    // marked; the bytes stay those of the file to the end of the marked range
    // that started there and of its last block, and may continue with a later
    // block after it.
    std::span<const std::uint8_t> From(std::int64_t offset, std::size_t limit) const {
        return At(IndexOf(offset), limit);
    }

    // Where From(offset, ...) starts in the copy, for a caller that looks the
    // same offset up again and again: At(IndexOf(offset), limit) is From's answer.
    std::size_t IndexOf(std::int64_t offset) const;
    std::span<const std::uint8_t> At(std::size_t index, std::size_t limit) const {
        return std::span(bytes_).subspan(index, std::min(limit, bytes_.size() - index));
    }

private:
    std::int64_t size_ = 0;
    // One bit per block of the file, set when marked.
    std::vector<std::uint64_t> marks_;
    // The number of marked blocks before each word of marks_.
    std::vector<std::uint32_t> marked_before_;
    LargeTable<std::uint8_t> bytes_;
};

}  // namespace tarvix::pe
