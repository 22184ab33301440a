#include "file_excerpts.h"

#include <algorithm>
#include <bit>

#include "pe_stream.h"

namespace tarvix::pe {

namespace {
constexpr std::int64_t kWordBits = 64;
}  // namespace

FileExcerpts::FileExcerpts(std::int64_t file_size, std::int64_t reach)
    : size_(std::clamp<std::int64_t>(file_size, 0, reach)),
      marks_(static_cast<std::size_t>((size_ + kWordBits - 1) / kWordBits)) {}

void FileExcerpts::Mark(std::int64_t offset, std::int64_t count) {
    std::int64_t from = std::max<std::int64_t>(offset, 0);
    const std::int64_t to = std::min(offset + count, size_);
    // Whole words at a time where the range spans them.
    while (from < to) {
        const auto word = static_cast<std::size_t>(from / kWordBits);
        const int bit = static_cast<int>(from % kWordBits);
        const int bits = static_cast<int>(std::min<std::int64_t>(kWordBits - bit, to - from));
        const std::uint64_t ones =
            bits == kWordBits ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1) << bit;
        marks_[word] |= ones;
        from += bits;
    }
}

void FileExcerpts::Fill(PEStream& stream) {
    marked_before_.resize(marks_.size());
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < marks_.size(); ++i) {
        marked_before_[i] = total;
        total += static_cast<std::uint32_t>(std::popcount(marks_[i]));
    }
    bytes_.resize(total);
    // Each run of marked bytes is one read.
    std::size_t at = 0;
    std::int64_t offset = 0;
    while (at < bytes_.size()) {
        const auto word = static_cast<std::size_t>(offset / kWordBits);
        const std::uint64_t rest = marks_[word] >> (offset % kWordBits);
        if (rest == 0) {
            offset = (offset / kWordBits + 1) * kWordBits;
            continue;
        }
        offset += std::countr_zero(rest);
        std::int64_t end = offset;
        while (end < size_) {
            const int bit = static_cast<int>(end % kWordBits);
            const int ones =
                std::countr_one(marks_[static_cast<std::size_t>(end / kWordBits)] >> bit);
            end += ones;
            if (ones < kWordBits - bit) break;
        }
        const auto count = static_cast<std::size_t>(end - offset);
        stream.Seek(offset);
        stream.Read(std::span(bytes_).subspan(at, count));
        at += count;
        offset = end;
    }
}

std::span<const std::uint8_t> FileExcerpts::From(std::int64_t offset, std::size_t limit) const {
    const auto word = static_cast<std::size_t>(offset / kWordBits);
    const int bit = static_cast<int>(offset % kWordBits);
    const std::uint64_t below = bit == 0 ? 0 : marks_[word] & ((std::uint64_t{1} << bit) - 1);
    const std::size_t at = marked_before_[word] + static_cast<std::size_t>(std::popcount(below));
    return std::span(bytes_).subspan(at, std::min(limit, bytes_.size() - at));
}

}  // namespace tarvix::pe
