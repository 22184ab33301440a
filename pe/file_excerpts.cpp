#include "file_excerpts.h"

#include <algorithm>
#include <bit>

#include "pe_stream.h"

namespace tarvix::pe {

namespace {
constexpr std::int64_t kWordBits = 64;
constexpr std::int64_t kBlock = FileExcerpts::kBlockSize;

// Where the processor may lack a popcount instruction, std::popcount is a
// library call, and From, which counts the blocks before every name it is
// asked for, runs millions of times on a crafted table.
int CountOnes(std::uint64_t bits) {
#if defined(__POPCNT__)
    return std::popcount(bits);
#else
    bits -= (bits >> 1) & 0x5555555555555555u;
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((bits * 0x0101010101010101u) >> 56);
#endif
}
}  // namespace

FileExcerpts::FileExcerpts(std::int64_t file_size, std::int64_t reach)
    : size_(std::clamp<std::int64_t>(file_size, 0, reach)),
      marks_(static_cast<std::size_t>((size_ + kBlock * kWordBits - 1) / (kBlock * kWordBits))) {}

void FileExcerpts::Mark(std::int64_t offset, std::int64_t count) {
    std::int64_t from = std::max<std::int64_t>(offset, 0) / kBlock;
    const std::int64_t to = (std::min(offset + count, size_) + kBlock - 1) / kBlock;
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
    std::uint64_t total = 0;  // in blocks
    for (std::size_t i = 0; i < marks_.size(); ++i) {
        marked_before_[i] = static_cast<std::uint32_t>(total);
        total += static_cast<std::uint64_t>(std::popcount(marks_[i]));
    }
    // The file's last block may be partial; being the last one copied, its
    // missing bytes simply end the copy.
    std::int64_t bytes = static_cast<std::int64_t>(total) * kBlock;
    const std::int64_t last = (size_ - 1) / kBlock;
    if (size_ > 0 && (marks_[static_cast<std::size_t>(last / kWordBits)] >> (last % kWordBits) & 1))
        bytes -= (last + 1) * kBlock - size_;
    bytes_.resize(static_cast<std::size_t>(bytes));
    // Each run of marked blocks is one read.
    std::size_t at = 0;
    std::int64_t block = 0;
    while (at < bytes_.size()) {
        const auto word = static_cast<std::size_t>(block / kWordBits);
        const std::uint64_t rest = marks_[word] >> (block % kWordBits);
        if (rest == 0) {
            block = (block / kWordBits + 1) * kWordBits;
            continue;
        }
        block += std::countr_zero(rest);
        std::int64_t end = block;
        while (end * kBlock < size_) {
            const int bit = static_cast<int>(end % kWordBits);
            const int ones =
                std::countr_one(marks_[static_cast<std::size_t>(end / kWordBits)] >> bit);
            end += ones;
            if (ones < kWordBits - bit) break;
        }
        const std::int64_t from = block * kBlock;
        const auto count = static_cast<std::size_t>(std::min(end * kBlock, size_) - from);
        stream.Seek(from);
        stream.Read(std::span(bytes_).subspan(at, count));
        at += count;
        block = end;
    }
}

std::size_t FileExcerpts::IndexOf(std::int64_t offset) const {
    const std::int64_t block = offset / kBlock;
    const auto word = static_cast<std::size_t>(block / kWordBits);
    const int bit = static_cast<int>(block % kWordBits);
    const std::uint64_t below = bit == 0 ? 0 : marks_[word] & ((std::uint64_t{1} << bit) - 1);
    return (std::size_t{marked_before_[word]} + static_cast<std::size_t>(CountOnes(below))) *
               static_cast<std::size_t>(kBlock) +
           static_cast<std::size_t>(offset % kBlock);
}

}  // namespace tarvix::pe
