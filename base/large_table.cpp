#include "large_table.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvix {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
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

}  // namespace tarvix
