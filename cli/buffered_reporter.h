#pragma once

#include <string>

#include "record_keeper.h"
#include "run_reporter.h"

namespace tarvix::cli {

// Holds a run's log and error messages, for one file of a run over many
// whose logs are printed whole, in the order the files were named.
class BufferedReporter : public RunReporter {
public:
    explicit BufferedReporter(bool keep_candidates) : record_(keep_candidates) {}

    void ClearLog() override { log_.clear(); }
    void AppendLogLine(const std::string& line) override {
        log_ += line;
        log_.push_back('\n');
    }
    void ShowErrorReason(const std::string& reason) override { reason_ = reason; }
    void ShowErrorBox(const std::string& message) override {
        record_.Failure(message, reason_);
        errors_ += message + "\n";
        if (!reason_.empty()) errors_ += reason_ + "\n";
        reason_.clear();
    }
    void Candidate(const CandidateOutcome& outcome) override { record_.Candidate(outcome); }

    std::string& Log() { return log_; }
    std::string& Errors() { return errors_; }
    FileRecord TakeRecord() { return record_.Take(); }

private:
    std::string log_;
    std::string errors_;
    std::string reason_;
    RecordKeeper record_;
};

}  // namespace tarvix::cli
