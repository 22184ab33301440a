#include "judge.h"

#include <algorithm>

namespace tarvix::check {
namespace {

using namespace byte_state;

constexpr int kMaxInstructionLength = 15;
// Local decoding: how many decodings, started 1, 2, ... bytes before the x87
// instruction, are tried; how many of them must agree; how much more weight
// the agreeing ones need than the others.
constexpr int kLocalStarts = 32;
constexpr int kLocalMinAgreeing = 3;
constexpr int kLocalAgreeingPerDisagreeing = 3;

bool IsEscape(std::uint8_t byte) {
    return (byte & 0xF8) == 0xD8;
}

Judgement Only(Verdict verdict) {
    Judgement judgement;
    judgement.verdict = verdict;
    return judgement;
}

}  // namespace

bool CandidateJudge::DecodeAt(std::int64_t offset, ZydisDecodedInstruction& instruction) const {
    std::int64_t available = 0;
    while (available < kMaxInstructionLength && offset + available < Size() &&
           map_.Has(offset + available, kExecutable))
        ++available;
    return decoder_.Decode(image_.data() + offset, available, instruction);
}

Judgement CandidateJudge::Against(Verdict verdict, std::int64_t other) const {
    if (other < 0 || other >= Size()) return {verdict, -1, {}};
    return {verdict, other, decoder_.Text(image_.data() + other, Size() - other)};
}

bool CandidateJudge::IsX87EndingAt(std::int64_t start, std::int64_t end) const {
    ZydisDecodedInstruction instruction;
    if (start < 0 || !DecodeAt(start, instruction) || start + instruction.length != end)
        return false;
    // The escape byte follows the prefixes, if any.
    return IsEscape(
        image_[static_cast<std::size_t>(end - instruction.length + instruction.raw.prefix_count)]);
}

bool CandidateJudge::IsRelocatedOtherThanOwnDisplacement(std::int64_t x87_start,
                                                         std::int64_t fwait) const {
    // A relocated field may cover exactly the x87 instruction's own 32-bit
    // displacement (its last four bytes, an absolute memory operand); any
    // other relocated byte among these means the bytes are an address.
    if (map_.Has(fwait, kRelocated)) return true;
    bool relocated = false;
    for (std::int64_t i = x87_start; i < fwait; ++i) relocated |= map_.Has(i, kRelocated);
    if (!relocated) return false;
    const std::int64_t displacement = fwait - 4;
    ZydisDecodedInstruction instruction;
    const bool own_displacement = displacement > x87_start && map_.Has(displacement, kRelocStart) &&
                                  DecodeAt(x87_start, instruction) &&
                                  instruction.raw.disp.size == 32 &&
                                  x87_start + instruction.raw.disp.offset == displacement;
    if (!own_displacement) return true;
    for (std::int64_t i = x87_start; i < fwait; ++i) {
        const bool in_displacement = i >= displacement;
        if (!in_displacement && map_.Has(i, kRelocated)) return true;
        if (in_displacement && i != displacement && map_.Has(i, kRelocStart)) return true;
    }
    return false;
}

Judgement CandidateJudge::Judge(std::int64_t x87_start, std::int64_t fwait) const {
    if (x87_start < 0 || fwait >= Size() || x87_start >= fwait) return Only(Verdict::kOutsideCode);
    for (std::int64_t i = x87_start; i <= fwait; ++i) {
        if (!map_.Has(i, kExecutable)) return Only(Verdict::kOutsideCode);
    }
    if (IsRelocatedOtherThanOwnDisplacement(x87_start, fwait)) return Only(Verdict::kRelocated);

    bool data = false;
    for (std::int64_t i = x87_start; i <= fwait; ++i) data |= map_.Has(i, kData);
    if (data) {
        const auto read = map_.DataReadAt(x87_start, fwait);
        return Against(Verdict::kReadAsData, read ? read->reader : -1);
    }

    // The common case first: the x87 instruction and the 9B are instructions
    // of the code, with no boundary between.
    auto is_code = [&](std::int64_t from, std::int64_t to) {
        bool whole = map_.Has(from, kStart) && map_.Has(to, kStart);
        for (std::int64_t i = from + 1; whole && i < to; ++i)
            whole = (map_.State(i) & (kStart | kInside)) == kInside;
        return whole;
    };
    auto speculative = [&](std::int64_t from) {
        for (std::int64_t i = from; i <= fwait; ++i) {
            if (map_.Has(i, kSpeculative)) return true;
        }
        return false;
    };
    auto reached = [&](std::int64_t from) {
        return Only(speculative(from) ? Verdict::kSpeculative : Verdict::kConfirmed);
    };
    if (is_code(x87_start, fwait)) return reached(x87_start);

    // The code: the 9B inside another instruction, or an instruction
    // boundary inside the x87 bytes.
    if (map_.Has(fwait, kInside)) return Against(Verdict::kContradicted, map_.OwnerOf(fwait));
    for (std::int64_t i = x87_start; i < fwait; ++i) {
        if (!map_.Has(i, kStart | kInside)) continue;
        const std::int64_t owner = map_.OwnerOf(i);
        // An x87 instruction ending at the 9B may start earlier: after
        // prefixes (a segment override, say), or as a longer one whose last
        // bytes the scan, nearest first, read as a shorter one.
        if (owner >= 0 && owner < x87_start && IsX87EndingAt(owner, fwait) && is_code(owner, fwait))
            return reached(owner);
        if (owner == x87_start) continue;
        return Against(Verdict::kContradicted, owner);
    }
    return Only(JudgeLocally(x87_start, fwait));
}

Verdict CandidateJudge::JudgeLocally(std::int64_t x87_start, std::int64_t fwait) const {
    if (!IsX87EndingAt(x87_start, fwait)) return Verdict::kLocallyDisputed;
    // A decoding started far before the candidate has had time to fall into
    // step with the real instruction boundaries; one started a byte or two
    // before it is most likely inside an instruction. Each decoding counts
    // with the distance from its start.
    int agreeing = 0;
    std::int64_t agreeing_weight = 0;
    std::int64_t disagreeing_weight = 0;
    for (int back = 1; back <= kLocalStarts; ++back) {
        std::int64_t offset = x87_start - back;
        if (offset < 0 || !map_.Has(offset, kExecutable)) break;
        bool decodes = true;
        while (offset < x87_start) {
            ZydisDecodedInstruction instruction;
            decodes = DecodeAt(offset, instruction);
            if (!decodes) break;
            offset += instruction.length;
        }
        if (!decodes) continue;  // not code from there: this decoding says nothing
        if (offset == x87_start) {
            ++agreeing;
            agreeing_weight += back;
        } else {
            disagreeing_weight += back;
        }
    }
    const bool supported = agreeing >= kLocalMinAgreeing &&
                           agreeing_weight >= kLocalAgreeingPerDisagreeing * disagreeing_weight;
    return supported ? Verdict::kLocallySupported : Verdict::kLocallyDisputed;
}

}  // namespace tarvix::check
