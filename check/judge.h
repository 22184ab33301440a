#pragma once

#include <cstdint>
#include <span>

#include "code_map.h"
#include "removal_check.h"
#include "x86_decoder.h"

// Judges a candidate against a finished code map: relocations first, then
// data read by the code, then the code's instructions. Local decoding only
// explains a candidate no code reaches; it never makes one removable.
namespace tarvix::check {

class CandidateJudge {
public:
    // `image` and `map` must outlive the judge.
    CandidateJudge(std::span<const std::uint8_t> image, const CodeMap& map, bool long_mode)
        : image_(image), map_(map), decoder_(long_mode) {}

    Judgement Judge(std::int64_t x87_start, std::int64_t fwait) const;
    // What local decoding says: kLocallySupported or kLocallyDisputed.
    Verdict JudgeLocally(std::int64_t x87_start, std::int64_t fwait) const;

private:
    std::int64_t Size() const { return static_cast<std::int64_t>(image_.size()); }
    bool DecodeAt(std::int64_t offset, ZydisDecodedInstruction& instruction) const;
    bool IsX87EndingAt(std::int64_t start, std::int64_t end) const;
    bool IsRelocatedOtherThanOwnDisplacement(std::int64_t x87_start, std::int64_t fwait) const;
    Judgement Against(Verdict verdict, std::int64_t other) const;

    std::span<const std::uint8_t> image_;
    const CodeMap& map_;
    X86Decoder decoder_;
};

}  // namespace tarvix::check
