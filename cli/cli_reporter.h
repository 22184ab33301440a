#pragma once

#include <cstdio>
#include <string>

#include "run_reporter.h"

namespace tarvix::cli {

// Streams the execution log to standard output as the run produces it and
// sends error box texts to standard error.
class CliReporter : public RunReporter {
public:
    CliReporter(std::FILE* log, std::FILE* errors) : log_(log), errors_(errors) {}

    void ClearLog() override {}
    void AppendLogLine(const std::string& line) override;
    void ShowErrorBox(const std::string& message) override;

    bool SawError() const { return saw_error_; }

private:
    std::FILE* log_;
    std::FILE* errors_;
    bool saw_error_ = false;
};

}  // namespace tarvix::cli
