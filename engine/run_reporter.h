#pragma once

#include <string>

#include "candidate_outcome.h"

namespace tarvix {

// What a run shows its user: the execution log and the error box. The window
// draws them; the command line prints them; tests record them.
class RunReporter {
public:
    virtual ~RunReporter() = default;
    virtual void ClearLog() = 0;
    virtual void AppendLogLine(const std::string& line) = 0;
    // A modal error box: title "Error", an error icon, one "OK" button. Returns
    // when the user has dismissed it.
    virtual void ShowErrorBox(const std::string& message) = 0;
    // Why the failure in the error box that follows happened, in the system's
    // words ("No such file or directory"), for a user who wants to act on it.
    // Given before the box, only when known; the box's message stays as it is.
    virtual void ShowErrorReason(const std::string& /*reason*/) {}
    // What the scan did with one candidate, given as its log line is
    // appended; its texts are valid only during the call.
    virtual void Candidate(const CandidateOutcome& /*outcome*/) {}
};

}  // namespace tarvix
