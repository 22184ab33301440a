#pragma once

#include <cstdio>
#include <string>

#include "log_stream.h"
#include "record_keeper.h"
#include "run_reporter.h"

namespace tarvix::cli {

// Streams the execution log to standard output as the run produces it and
// sends error box texts, each followed by its reason when there is one, to
// standard error.
class CliReporter : public RunReporter {
public:
    // `keep_candidates`: the record (TakeRecord) holds every candidate's outcome.
    CliReporter(std::FILE* log, std::FILE* errors, bool keep_candidates = false)
        : log_(log), errors_(errors), record_(keep_candidates) {}

    void ClearLog() override {}
    void AppendLogLine(const std::string& line) override;
    void ShowErrorReason(const std::string& reason) override;
    void ShowErrorBox(const std::string& message) override;
    void Candidate(const CandidateOutcome& outcome) override { record_.Candidate(outcome); }

    // Writes out the log lines still held; true when the whole log was written.
    bool FinishLog();
    std::string LogFailureReason() const { return log_.FailureReason(); }

    bool SawError() const { return saw_error_; }
    FileRecord TakeRecord() { return record_.Take(); }

private:
    LogStream log_;
    std::FILE* errors_;
    std::string reason_;
    bool saw_error_ = false;
    RecordKeeper record_;
};

}  // namespace tarvix::cli
