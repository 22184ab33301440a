#pragma once

#include <cstddef>
#include <functional>

namespace tarvix::cli {

// Runs `work`(i) for each i below `count` on `jobs` threads, the next free
// thread taking the next i, and hands each i to `in_order` on the calling
// thread, in increasing order, as soon as its work and that of every i
// before it is done. `progress`(finished) runs on the calling thread whenever
// more work has finished, in whatever order. A thread of its own takes no
// ending signal (SIGINT, SIGTERM, SIGHUP): the calling thread takes them.
void RunInOrder(std::size_t count, int jobs, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& in_order,
                const std::function<void(std::size_t)>& progress);

}  // namespace tarvix::cli
