#include "log_stream.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <cerrno>
#include <system_error>

namespace tarvix::cli {

LogStream::LogStream(std::FILE* out) : out_(out) {
#ifndef _WIN32
    // The flusher takes no signals: they go to the run's own thread, where the
    // save expects them. It inherits the mask in force when it starts.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    flusher_ = std::thread([this] { FlushWhenQuiet(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#else
    flusher_ = std::thread([this] { FlushWhenQuiet(); });
#endif
}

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
    // The clock is read once a batch, not once a line: a line that joins
    // others goes out with them, when they are due or the batch is full.
    if (was_empty) {
        held_since_ = Clock::now();
        if (held_since_ - last_write_ >= kLongestWait) {
            WriteHeld(lock);
        } else {
            wake_.notify_one();
        }
    } else if (held_.size() >= kLargestBatch) {
        WriteHeld(lock);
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
