#include "large_table.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarvix {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallestFilledTable = std::size_t{64} << 10;
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack it
#endif
}  // namespace

void* LargeTableMemory::Allocate(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= kHugePage) {
        // aligned_alloc wants a multiple of the alignment.
        const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        if (rounded < bytes) throw std::bad_alloc();
        void* data = std::aligned_alloc(kHugePage, rounded);
        if (data == nullptr) throw std::bad_alloc();
        ::madvise(data, rounded, MADV_HUGEPAGE);  // only a hint; fine if refused
        return data;
    }
#endif
    return ::operator new(bytes);
}

void LargeTableMemory::Free(void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes >= kHugePage) {
        std::free(data);
        return;
    }
#endif
    ::operator delete(data);
}

void* FilledTableMemory::Allocate(std::size_t bytes) {
    void* data = ::operator new(bytes);
#if defined(__linux__)
    if (bytes >= kSmallestFilledTable) {
        // The whole pages inside the table. Memory the heap hands out again
        // is mostly present already, which costs the call little.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t first = (start + page - 1) & ~(page - 1);
        const std::uintptr_t end = (start + bytes) & ~(page - 1);
        if (first < end)
            ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
    }
#endif
    return data;
}

void FilledTableMemory::Free(void* data, std::size_t) noexcept {
    ::operator delete(data);
}

}  // namespace tarvix
