#pragma once

#include <string>
#include <vector>

#include "run_reporter.h"
#include "temp_folder.h"

namespace tarvix::testing {

// Records what a run shows: the log as the window would hold it, and the
// error boxes in order.
class RecordingReporter : public RunReporter {
public:
    void ClearLog() override { log.clear(); }
    void AppendLogLine(const std::string& line) override { log.push_back(line); }
    void ShowErrorBox(const std::string& message) override { errors.push_back(message); }
    // Each reason with the number of boxes shown before it: it comes before its own box.
    void ShowErrorReason(const std::string& reason) override {
        reasons.push_back(std::to_string(errors.size()) + ": " + reason);
    }

    std::vector<std::string> log;
    std::vector<std::string> errors;
    std::vector<std::string> reasons;
};

}  // namespace tarvix::testing
