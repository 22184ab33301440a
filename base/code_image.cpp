#include "code_image.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvix {

TCodeImage CodeImage;

#if defined(__linux__)

namespace {
// Below this, the ordinary heap is as good.
constexpr std::size_t kLargeImage = std::size_t{32} << 20;
}  // namespace

std::uint8_t* ImageAllocator::allocate(std::size_t size) {
    if (size < kLargeImage) return static_cast<std::uint8_t*>(::operator new(size));
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    ::madvise(data, size, MADV_HUGEPAGE);  // only a hint; fine if refused
    return static_cast<std::uint8_t*>(data);
}

void ImageAllocator::deallocate(std::uint8_t* data, std::size_t size) noexcept {
    if (size < kLargeImage) {
        ::operator delete(data);
    } else {
        ::munmap(data, size);
    }
}

#else

std::uint8_t* ImageAllocator::allocate(std::size_t size) {
    return static_cast<std::uint8_t*>(::operator new(size));
}

void ImageAllocator::deallocate(std::uint8_t* data, std::size_t) noexcept {
    ::operator delete(data);
}

#endif

}  // namespace tarvix
