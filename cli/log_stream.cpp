#include "log_stream.h"

#include <cerrno>
#include <system_error>

namespace tarvix::cli {

LogStream::LogStream(std::FILE* out) : out_(out), flusher_([this] { FlushWhenQuiet(); }) {}

LogStream::~LogStream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    flusher_.join();
    Flush();
}

void LogStream::Line(std::string_view line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (error_ != 0) return;
    const bool was_empty = held_.empty();
    held_.append(line);
    held_.push_back('\n');
    const Clock::time_point now = Clock::now();
    if (was_empty) held_since_ = now;
    if (held_.size() >= kLargestBatch || now - last_write_ >= kLongestWait) {
        WriteHeld(lock);
    } else if (was_empty) {
        wake_.notify_one();
    }
}

void LogStream::Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    WriteHeld(lock);
}

bool LogStream::Failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_ != 0;
}

std::string LogStream::FailureReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_ == 0 ? std::string() : std::generic_category().message(error_);
}

// Writing under the lock keeps lines in order; a slow reader holds up the
// run's next batch, as any pipe would.
void LogStream::WriteHeld(std::unique_lock<std::mutex>&) {
    if (held_.empty() || error_ != 0) {
        held_.clear();
        return;
    }
    errno = 0;
    const bool written =
        std::fwrite(held_.data(), 1, held_.size(), out_) == held_.size() && std::fflush(out_) == 0;
    if (!written) error_ = errno != 0 ? errno : EIO;
    held_.clear();
    last_write_ = Clock::now();
}

void LogStream::FlushWhenQuiet() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (held_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point due = held_since_ + kLongestWait;
        if (Clock::now() >= due) {
            WriteHeld(lock);
        } else {
            wake_.wait_until(lock, due);
        }
    }
}

}  // namespace tarvix::cli
