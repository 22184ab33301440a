#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvix {

// Storage for the image. Growing it does not first write zeros over memory
// that the load is about to fill, and large images get memory that the
// system can back with huge pages, so loading a large file does not spend its
// time in page faults.
struct ImageAllocator {
    using value_type = std::uint8_t;
    template <typename U>
    struct rebind {
        static_assert(sizeof(U) == 1, "holds bytes only");
        using other = ImageAllocator;
    };

    ImageAllocator() = default;
    template <typename U>
    ImageAllocator(const ImageAllocator&) noexcept {}

    std::uint8_t* allocate(std::size_t size);
    void deallocate(std::uint8_t* data, std::size_t size) noexcept;

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;  // default-initialise: leaves the byte as it is
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }

    friend bool operator==(const ImageAllocator&, const ImageAllocator&) { return true; }
};

using TCodeImage = std::vector<std::uint8_t, ImageAllocator>;

// The in-memory copy of the file last loaded, indexed by file offset. One per
// process; it keeps the last run's result until the next load.
extern TCodeImage CodeImage;

}  // namespace tarvix
