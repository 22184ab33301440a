/*
 * Runs numbered jobs on several threads and delivers their results in order on the calling thread.
 * Workers draw indices from an atomic counter and mark them in done and finished, both guarded by
 * one mutex, while the caller sleeps on a condition variable until there is something to deliver
 * or count.
 */
#include "ordered_jobs.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvix::cli {
namespace {

// Ending signals go to the calling thread, which is never in the middle of
// a save of its own: the saves' handler removes every temporary file there.
void LeaveEndingSignalsToOthers() {
#ifndef _WIN32
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
#endif
}

}  // namespace

void RunInOrder(std::size_t count, int jobs, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& in_order,
                const std::function<void(std::size_t)>& progress) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> done(count, 0);
    std::size_t finished = 0;
    std::atomic<std::size_t> next_to_take{0};

    auto worker = [&] {
        LeaveEndingSignalsToOthers();
        for (;;) {
            const std::size_t i = next_to_take.fetch_add(1);
            if (i >= count) return;
            work(i);
            {
                // Taken after the work, so jobs run in parallel and the lock covers just the
                // bookkeeping.
                const std::lock_guard hold(lock);
                done[i] = 1;
                ++finished;
            }
            changed.notify_one();
        }
    };
    // Zero or negative jobs still gives one thread; a count of 0 gives none, and the loop below is
    // skipped.
    const auto thread_count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), count);
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) threads.emplace_back(worker);

    std::size_t next_in_order = 0;
    std::size_t shown = 0;
    while (next_in_order < count) {
        std::size_t ready_up_to = next_in_order;
        std::size_t finished_now = 0;
        {
            std::unique_lock hold(lock);
            // The second condition wakes the caller for progress alone: if job 1 ends before job
            // 0, progress(1) runs and nothing is handed on yet.
            changed.wait(hold, [&] { return done[next_in_order] || finished != shown; });
            while (ready_up_to < count && done[ready_up_to]) ++ready_up_to;
            finished_now = finished;
        }
        // Runs without the lock, so a slow callback does not hold up the workers.
        for (; next_in_order < ready_up_to; ++next_in_order) in_order(next_in_order);
        if (finished_now != shown) {
            shown = finished_now;
            progress(shown);
        }
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace tarvix::cli
