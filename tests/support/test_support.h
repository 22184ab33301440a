#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "run_reporter.h"
#include "temp_folder.h"

namespace tarvix::testing {

// A part of a test's name from any text: letters and digits kept, each run of
// other characters one '_', none at either end, at most 64 characters.
inline std::string TestNamePart(std::string_view text) {
    constexpr std::size_t kMaxLength = 64;
    std::string part;
    bool gap = false;
    for (const char c : text) {
        if (part.size() >= kMaxLength) break;
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 ||
            static_cast<unsigned char>(c) > 0x7F) {
            gap = !part.empty();
            continue;
        }
        if (gap) part += '_';
        gap = false;
        part += c;
    }
    return part;
}

// Names each case of a parameterised suite after what it is, so that a
// failure names its case instead of `/0`: by the case's own `name` when it
// has one (gtest refuses two alike), otherwise by its index and its printed
// value (through the case's PrintTo).
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        if constexpr (requires { std::string_view(info.param.name); }) {
            return TestNamePart(info.param.name);
        } else {
            const std::string value = TestNamePart(::testing::PrintToString(info.param));
            return std::to_string(info.index) + (value.empty() ? "" : "_" + value);
        }
    }
};

// Names each case by label(case), for cases whose printed value says less.
template <class Label>
auto CaseNamesBy(Label label) {
    return [label](const auto& info) { return TestNamePart(label(info.param)); };
}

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
