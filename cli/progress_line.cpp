/*
 * Keeps a single status line on a terminal by overwriting it in place; Show remembers the width it
 * wrote, and Clear blanks that many columns.
 */
#include "progress_line.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>

namespace tarvix::cli {
namespace {

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* out) : out_(out), terminal_(IsTerminal(out)) {}

void ProgressLine::Show(std::size_t done, std::size_t total, std::int64_t removed) {
    if (!terminal_) return;
    // With 20 characters for each number the text takes 85, so it fits.
    char line[96];
    const int width = std::snprintf(line, sizeof line, "[%zu/%zu files] %lld FWAITs removed", done,
                                    total, static_cast<long long>(removed));
    // Wiped first, or a shorter line would leave the old one's tail.
    Clear();
    std::fputs(line, out_);
    std::fflush(out_);
    width_ = static_cast<std::size_t>(std::max(width, 0));
}

void ProgressLine::Clear() {
    if (width_ == 0) return;
    // Spaces rather than an escape sequence: every console takes them.
    std::fprintf(out_, "\r%*s\r", static_cast<int>(width_), "");
    width_ = 0;
}

}  // namespace tarvix::cli
