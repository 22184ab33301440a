#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "candidate_outcome.h"
#include "image_kind.h"
#include "run_engine.h"

namespace tarvix::cli {

// A candidate's outcome with texts of its own, kept for the report.
struct CandidateRecord {
    std::int64_t offset = 0;
    std::optional<std::uint32_t> rva;
    std::int64_t instruction = 0;
    std::string instruction_text;
    KeptReason reason = KeptReason::kNone;
    std::string reason_text;

    static CandidateRecord Of(const CandidateOutcome& outcome) {
        return {outcome.offset,      outcome.rva,
                outcome.instruction, std::string(outcome.instruction_text),
                outcome.reason,      std::string(outcome.reason_text)};
    }
};

// What became of one file of a run: what the summary and the report tell.
struct FileRecord {
    enum class State {
        kDone,     // read, scanned and, unless a dry run, saved
        kSkipped,  // left alone: `note` says why
        kFailed,   // could not be read or saved: `note` has the message
    };

    std::string path;
    std::string output;  // where the patched file went; empty when none was written
    State state = State::kDone;
    std::string note;
    bool scanned = false;  // the fields below hold the scan's results
    std::int64_t size = 0;
    ImageKind kind;
    std::int64_t scanned_first = 0;
    std::int64_t scanned_last = -1;
    RemovalCheckMode mode = RemovalCheckMode::kDefault;
    std::int32_t removed = 0;
    KeptCounts kept{};
    std::vector<CandidateRecord> candidates;  // only when a report is written

    std::int32_t KeptTotal() const {
        std::int32_t total = 0;
        for (const std::int32_t count : kept) total += count;
        return total;
    }
};

// Fills what the engine's finished run tells of `record`'s file.
inline void TakeRunResults(const TRunEngine& engine, FileRecord& record) {
    record.scanned = engine.Scanned();
    record.size = static_cast<std::int64_t>(engine.Image().size());
    record.kind = engine.Kind();
    record.scanned_first = engine.ScannedFirst();
    record.scanned_last = engine.ScannedLast();
    record.mode = engine.CheckMode;
    record.removed = engine.RemovedCount();
    record.kept = engine.Kept();
}

}  // namespace tarvix::cli
