#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvix {

// Allocator that default-initialises, so growing the image before a read does
// not first write zeros over memory the read is about to fill.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using TCodeImage = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// The in-memory copy of the file last loaded, indexed by file offset. One per
// process; it keeps the last run's result until the next load.
extern TCodeImage CodeImage;

}  // namespace tarvix
