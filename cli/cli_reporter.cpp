#include "cli_reporter.h"

namespace tarvix::cli {

void CliReporter::AppendLogLine(const std::string& line) {
    log_.Line(line);
}

void CliReporter::ShowErrorReason(const std::string& reason) {
    reason_ = reason;
}

void CliReporter::ShowErrorBox(const std::string& message) {
    saw_error_ = true;
    record_.Failure(message, reason_);
    // Keeps the log and the message in the order they happened when both
    // streams go to the same place.
    log_.Flush();
    std::fprintf(errors_, "%s\n", message.c_str());
    if (!reason_.empty()) std::fprintf(errors_, "%s\n", reason_.c_str());
    reason_.clear();
    std::fflush(errors_);
}

bool CliReporter::FinishLog() {
    log_.Flush();
    return !log_.Failed();
}

}  // namespace tarvix::cli
