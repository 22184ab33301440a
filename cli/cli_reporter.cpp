#include "cli_reporter.h"

namespace tarvix::cli {

void CliReporter::AppendLogLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), log_);
    std::fputc('\n', log_);
}

void CliReporter::ShowErrorBox(const std::string& message) {
    saw_error_ = true;
    // Keeps the log and the message in the order they happened when both
    // streams go to the same place.
    std::fflush(log_);
    std::fprintf(errors_, "%s\n", message.c_str());
    std::fflush(errors_);
}

}  // namespace tarvix::cli
