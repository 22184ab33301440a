#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarvix::cli {

// The execution log on its way to a stream, line by line as the run produces
// it, without a write call per line: a line goes out at once when the stream
// has been quiet for a while, and otherwise waits with the lines after it,
// at most kLongestWait or until kLargestBatch bytes have gathered. A thread of
// its own writes out what is held when the run goes quiet.
//
// A stream that cannot be written (closed pipe, closed descriptor, full disk)
// is given up on: later lines are dropped and the run goes on.
class LogStream {
public:
    static constexpr std::chrono::milliseconds kLongestWait{100};
    static constexpr std::size_t kLargestBatch = std::size_t{64} << 10;

    explicit LogStream(std::FILE* out);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    void Line(std::string_view line);
    // Writes out everything held.
    void Flush();
    // Whether a write failed, and the system's reason for it.
    bool Failed() const;
    std::string FailureReason() const;

private:
    using Clock = std::chrono::steady_clock;

    void WriteHeld(std::unique_lock<std::mutex>& lock);
    void FlushWhenQuiet();

    std::FILE* out_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string held_;
    Clock::time_point held_since_{};
    Clock::time_point last_write_{};
    bool stopping_ = false;
    int error_ = 0;
    std::thread flusher_;
};

}  // namespace tarvix::cli
