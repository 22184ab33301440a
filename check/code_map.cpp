#include "code_map.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tarvix::check {

namespace {
constexpr int kMaxInstructionLength = 15;
}  // namespace

CodeMap::CodeMap(std::int64_t window_start, ByteStates states, std::vector<DataRead> reads)
    : window_start_(window_start), states_(std::move(states)), reads_(std::move(reads)) {
    // One read per place and width is enough to name a reader.
    std::sort(reads_.begin(), reads_.end(), [](const DataRead& a, const DataRead& b) {
        return std::tie(a.start, a.width, a.reader) < std::tie(b.start, b.width, b.reader);
    });
    reads_.erase(std::unique(reads_.begin(), reads_.end(),
                             [](const DataRead& a, const DataRead& b) {
                                 return a.start == b.start && a.width == b.width;
                             }),
                 reads_.end());
    reads_.shrink_to_fit();
    for (const DataRead& read : reads_) widest_read_ = std::max(widest_read_, read.width);
}

std::optional<DataRead> CodeMap::DataReadAt(std::int64_t start, std::int64_t end) const {
    auto read =
        std::lower_bound(reads_.begin(), reads_.end(), start - std::int64_t{widest_read_},
                         [](const DataRead& a, std::int64_t value) { return a.start < value; });
    for (; read != reads_.end() && read->start <= end; ++read) {
        if (read->start + read->width > start) return *read;
    }
    return std::nullopt;
}

std::int64_t CodeMap::OwnerOf(std::int64_t offset) const {
    // Instructions of the code never overlap: the nearest start at or before
    // a byte inside one is its own.
    for (std::int64_t start = offset; start >= 0 && start > offset - kMaxInstructionLength;
         --start) {
        if (Has(start, byte_state::kStart)) return start;
        if (!Has(start, byte_state::kInside)) return -1;
    }
    return -1;
}

}  // namespace tarvix::check
