#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "code_map.h"

// Whether a candidate of the FWAIT scan (a 9B right after bytes that decode as
// an x87 instruction) really is an FWAIT after an x87 instruction, judged from
// the structure of a PE image: its relocations and the code reached from what
// the file names as code (traversal.h). The engine asks; the check never
// changes the image.
namespace tarvix::check {

enum class Verdict {
    kConfirmed,         // both are instruction starts of the reached code
    kSpeculative,       // the same, in code reached only by speculation
    kLocallySupported,  // not reached; decodings started before it agree
    kLocallyDisputed,   // not reached; decodings started before it do not agree
    kContradicted,      // overlaps an instruction of the reached code: `other`
    kReadAsData,        // reached code reads these bytes as data: `other`
    kRelocated,         // a base relocation patches one of these bytes
    kOutsideCode,       // not in an executable section
};

struct Judgement {
    Verdict verdict = Verdict::kConfirmed;
    // For kContradicted and kReadAsData: the file offset and text of the
    // instruction the candidate overlaps, or that reads it.
    std::int64_t other = -1;
    std::string other_text;
};

class RemovalCheck {
public:
    // The check of `image`, which must stay unchanged while the check is
    // used, or null when the image is no PE image with sections, or is 4 GiB
    // or larger (such input gets the plain scan).
    static std::unique_ptr<RemovalCheck> ForImage(std::span<const std::uint8_t> image);
    ~RemovalCheck();

    // Judges the candidate whose x87 instruction starts at file offset
    // `x87_start` and whose 9B is at file offset `fwait`.
    Judgement Judge(std::int64_t x87_start, std::int64_t fwait) const;

    // What local decoding alone says of the candidate, wherever it lies: for
    // measuring local decoding against the reached code.
    Verdict JudgeLocally(std::int64_t x87_start, std::int64_t fwait) const;

    const TraversalStats& Stats() const;
    // The finished map of the image's code, for the fuzzer's invariants.
    const CodeMap& Map() const;

    class Impl;

private:
    explicit RemovalCheck(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::check
