#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Whether a candidate of the FWAIT scan (a 9B right after bytes that decode as
// an x87 instruction) really is an FWAIT after an x87 instruction, judged from
// the structure of a PE image: its relocations and the code reached from what
// the file names as code. The engine asks; the check never changes the image.
namespace tarvix::check {

enum class Verdict {
    kConfirmed,         // both are instruction starts of the reached code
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

// What the traversal of the code did, for tests and the fuzzer.
struct TraversalStats {
    std::int64_t decodes = 0;        // instructions decoded while following code
    std::int64_t decoded_bytes = 0;  // their lengths, summed
    std::int64_t instructions = 0;   // instructions kept as reached code
    std::int64_t dropped_runs = 0;   // runs of code given up as not code
};

class RemovalCheck {
public:
    // The check of `image`, which it copies, or null when the image is no PE
    // image with sections (such input gets the plain scan).
    static std::unique_ptr<RemovalCheck> ForImage(std::span<const std::uint8_t> image);
    ~RemovalCheck();

    // Judges the candidate whose x87 instruction starts at file offset
    // `x87_start` and whose 9B is at file offset `fwait`.
    Judgement Judge(std::int64_t x87_start, std::int64_t fwait) const;

    const TraversalStats& Stats() const;

    class Impl;

private:
    explicit RemovalCheck(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::check
