#include "large_table.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvix {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallestFilledTable = std::size_t{64} << 10;
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack it
#endif
}  // namespace

void* AllocateLargeTable(std::size_t bytes) {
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

void FreeLargeTable(void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes >= kHugePage) {
        std::free(data);
        return;
    }
#endif
    ::operator delete(data);
}

void* AllocateFilledTable(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= kSmallestFilledTable) {
        // Whole pages, mapped for the table alone, so that no other
        // allocation shares them and unmapping gives them all back.
        void* data =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
        // Both only hints: refused, the pages come one fault at a time.
        if (bytes >= kHugePage) ::madvise(data, bytes, MADV_HUGEPAGE);
        ::madvise(data, bytes, MADV_POPULATE_WRITE);
        return data;
    }
#endif
    return ::operator new(bytes);
}

void FreeFilledTable(void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes >= kSmallestFilledTable) {
        ::munmap(data, bytes);
        return;
    }
#endif
    ::operator delete(data);
}

}  // namespace tarvix
