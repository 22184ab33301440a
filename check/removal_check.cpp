/*
 * Traces the image's code once, when the check is created; later questions are answered from that
 * finished map through the judge.
 */
#include "removal_check.h"

#include <utility>

#include "byte_reader.h"
#include "judge.h"
#include "pe_layout.h"
#include "traversal.h"

namespace tarvix::check {

class RemovalCheck::Impl {
public:
    Impl(std::span<const std::uint8_t> image, const PELayout& layout)
        : map_(TraceCode(image, layout, stats_)), judge_(image, map_, layout.pe32_plus) {}

    // Declaration order matters: TraceCode counts into stats_ while map_ is being initialized, and
    // judge_ is built from map_.
    TraversalStats stats_;
    const CodeMap map_;
    const CandidateJudge judge_;
};

RemovalCheck::RemovalCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
RemovalCheck::~RemovalCheck() = default;

std::unique_ptr<RemovalCheck> RemovalCheck::ForImage(std::span<const std::uint8_t> image) {
    // Offsets are kept in 32 bits.
    if (image.size() >= (std::uint64_t{1} << 32)) return nullptr;
    const auto layout = ReadPELayout(ByteReader(image));
    if (!layout) return nullptr;
    // make_unique cannot reach the private constructor, hence the plain new for the outer object.
    return std::unique_ptr<RemovalCheck>(new RemovalCheck(std::make_unique<Impl>(image, *layout)));
}

Judgement RemovalCheck::Judge(std::int64_t x87_start, std::int64_t fwait) const {
    return impl_->judge_.Judge(x87_start, fwait);
}

Verdict RemovalCheck::JudgeLocally(std::int64_t x87_start, std::int64_t fwait) const {
    return impl_->judge_.JudgeLocally(x87_start, fwait);
}

const TraversalStats& RemovalCheck::Stats() const {
    return impl_->stats_;
}

const CodeMap& RemovalCheck::Map() const {
    return impl_->map_;
}

}  // namespace tarvix::check
