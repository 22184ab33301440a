#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvix::cli {

// The line at the bottom of a terminal that says how far a run over many
// files has come: "[12/700 files] 3456 FWAITs removed". Silent when the
// stream is no terminal (a pipe, a file), so a log read by a program holds
// the log alone.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out);

    void Show(std::size_t done, std::size_t total, std::int64_t removed);
    // Clears the line, so that what is printed next starts on a clean one.
    void Clear();

private:
    std::FILE* out_;
    bool terminal_;
    std::size_t width_ = 0;  // of the line shown, 0 when none is
};

}  // namespace tarvix::cli
