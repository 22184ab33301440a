#pragma once

#include <string>
#include <utility>

#include "candidate_outcome.h"
#include "file_record.h"

namespace tarvix::cli {

// What a reporter learns of a run for its file's record: each candidate's
// outcome, when a report is to be written, and the failure, if any.
class RecordKeeper {
public:
    explicit RecordKeeper(bool keep_candidates) : keep_candidates_(keep_candidates) {}

    void Candidate(const CandidateOutcome& outcome) {
        if (keep_candidates_) record_.candidates.push_back(CandidateRecord::Of(outcome));
    }
    // The error box's message and the reason given before it.
    void Failure(const std::string& message, const std::string& reason) {
        record_.state = FileRecord::State::kFailed;
        if (!record_.note.empty()) record_.note += "\n";
        record_.note += reason.empty() ? message : message + " " + reason;
    }
    FileRecord Take() { return std::move(record_); }

private:
    bool keep_candidates_;
    FileRecord record_;
};

}  // namespace tarvix::cli
