#include "code_image.h"

#include <new>

#include "large_table.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#endif

namespace tarvix {

TCodeImage CodeImage;

void ApplyPatch(TCodeImage& image, TImagePatch& patch) {
    for (const std::uint32_t offset : patch.offsets) image[offset] = patch.value;
    patch.clear();
}

#if defined(__linux__)

namespace {

// From this size on, a file may be mapped into the image instead of read.
constexpr std::size_t kLargeImage = std::size_t{32} << 20;
// Huge pages are this large and must start at a multiple of it.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on, an image gets whole huge pages of its own. Where a
// fresh page costs microseconds to touch (a virtual machine), a load of a few
// megabytes otherwise spends more time in page faults than in reading.
constexpr std::size_t kHugePageImage = std::size_t{1} << 20;

// The memory an image of `size` bytes maps: below kLargeImage whole huge
// pages, as the last one is lost otherwise.
std::size_t MappedSize(std::size_t size) {
    return size < kLargeImage ? (size + kHugePage - 1) & ~(kHugePage - 1) : size;
}

// Anonymous memory whose start is aligned for huge pages: an unaligned
// mapping loses the huge page at each end and, here, most of the speed.
void* MapAligned(std::size_t size) {
    const std::size_t padded = size + kHugePage;
    void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::size_t head = aligned - start;
    if (head > 0) ::munmap(raw, head);
    const std::size_t tail = padded - head - size;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<void*>(aligned);
}

// The file an image is mapped from, for the allocator that hands the mapping
// to the image, the bus-error handler and the save's last look at the input.
struct FileMapping {
    std::atomic<std::uint8_t*> data{nullptr};
    std::atomic<std::size_t> size{0};
    // Set when the file shrank under the mapping and its lost pages were
    // replaced with zeros.
    std::atomic<bool> lost{false};
    int fd = -1;
    struct stat at_load {};
};
FileMapping mapping;
static_assert(std::atomic<std::uint8_t*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// A mapping made by MapFileIntoImage that the image's next allocation on the
// same thread takes: another thread's image never gets it.
thread_local std::uint8_t* offered = nullptr;
thread_local std::size_t offered_size = 0;

// Runs on several threads (a batch of files) take the one mapping in turn;
// recursive, as making a mapping frees the image it replaces.
std::recursive_mutex mapping_claim;

struct sigaction previous_bus_action {};
std::atomic<std::size_t> page_size{4096};

void PassOnBusError(int signal_number, siginfo_t* info, void* context) {
    if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0 &&
        previous_bus_action.sa_sigaction != nullptr) {
        previous_bus_action.sa_sigaction(signal_number, info, context);
        return;
    }
    const auto handler = previous_bus_action.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN && handler != nullptr) {
        handler(signal_number);
        return;
    }
    // Returning retries the access, which now ends the process as it would have.
    ::signal(signal_number, SIG_DFL);
}

// A page of the file that was cut short while mapped ends a read with
// SIGBUS. Within the image, the rest of the mapping becomes zeros, the
// access goes on, and the save refuses the image; anything else is passed on.
extern "C" void OnBusError(int signal_number, siginfo_t* info, void* context) {
    auto* const address = static_cast<std::uint8_t*>(info->si_addr);
    std::uint8_t* const data = mapping.data.load();
    const std::size_t size = mapping.size.load();
    if (data != nullptr && address >= data && address < data + size) {
        const std::size_t page = page_size.load();
        const std::size_t from = static_cast<std::size_t>(address - data) / page * page;
        void* zeros = ::mmap(data + from, size - from, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            mapping.lost.store(true);
            return;
        }
    }
    PassOnBusError(signal_number, info, context);
}

bool CatchBusErrors() {
    static const bool installed = [] {
        page_size.store(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        return ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
    }();
    return installed;
}

void ForgetMapping() {
    mapping.data.store(nullptr);
    mapping.size.store(0);
    mapping.lost.store(false);
    if (mapping.fd >= 0) ::close(mapping.fd);
    mapping.fd = -1;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::uint8_t* ImageAllocator::allocate(std::size_t size) {
    if (offered != nullptr && offered_size == size) {
        std::uint8_t* const data = offered;
        offered = nullptr;
        return data;
    }
    // The load writes every page: made present in one call, they save the
    // read a page fault each.
    if (size < kHugePageImage) return static_cast<std::uint8_t*>(FilledTableMemory::Allocate(size));
    void* data = MapAligned(MappedSize(size));
    if (data == nullptr) throw std::bad_alloc();
    ::madvise(data, MappedSize(size), MADV_HUGEPAGE);  // only a hint; fine if refused
    return static_cast<std::uint8_t*>(data);
}

void ImageAllocator::deallocate(std::uint8_t* data, std::size_t size) noexcept {
    if (size < kHugePageImage) {
        FilledTableMemory::Free(data, size);
        return;
    }
    if (data == mapping.data.load()) {
        const std::lock_guard hold(mapping_claim);
        ForgetMapping();
    }
    ::munmap(data, MappedSize(size));
}

bool MapFileIntoImage(int fd, std::size_t size, TCodeImage& image) {
    if (size < kLargeImage || !CatchBusErrors()) return false;
    const std::lock_guard hold(mapping_claim);
    // One mapped image at a time: the guard above knows of one. Other
    // images are read.
    std::uint8_t* const mapped = mapping.data.load();
    if (mapped != nullptr && mapped != image.data()) return false;
    struct stat at_load {};
    if (::fstat(fd, &at_load) != 0 || static_cast<std::size_t>(at_load.st_size) != size) {
        return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return false;
    const int kept_fd = ::dup(fd);
    if (kept_fd < 0) {
        ::munmap(data, size);
        return false;
    }
    TCodeImage().swap(image);  // the old image goes before the new one comes
    offered = static_cast<std::uint8_t*>(data);
    offered_size = size;
    try {
        image.resize(size);
    } catch (const std::bad_alloc&) {
    }
    if (offered != nullptr || image.data() != data) {
        // The image took memory of its own (an allocation not shaped as
        // expected): give the mapping back and let the caller read instead.
        offered = nullptr;
        ::munmap(data, size);
        ::close(kept_fd);
        TCodeImage().swap(image);
        return false;
    }
    mapping.fd = kept_fd;
    mapping.at_load = at_load;
    mapping.lost.store(false);
    mapping.size.store(size);
    mapping.data.store(static_cast<std::uint8_t*>(data));
    return true;
}

bool SharesPagesWithFile(const TCodeImage& image) {
    return !image.empty() && image.data() == mapping.data.load() &&
           image.size() == mapping.size.load();
}

bool MappedInputUnchanged(const std::uint8_t* data) {
    if (data == nullptr || data != mapping.data.load()) return true;
    if (mapping.lost.load()) return false;
    struct stat now {};
    if (::fstat(mapping.fd, &now) != 0) return false;
    return now.st_size == mapping.at_load.st_size && SameTime(now.st_mtim, mapping.at_load.st_mtim);
}

#else

std::uint8_t* ImageAllocator::allocate(std::size_t size) {
    return static_cast<std::uint8_t*>(::operator new(size));
}

void ImageAllocator::deallocate(std::uint8_t* data, std::size_t) noexcept {
    ::operator delete(data);
}

bool SharesPagesWithFile(const TCodeImage&) {
    return false;
}

#endif

}  // namespace tarvix
