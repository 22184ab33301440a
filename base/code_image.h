#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvix {

// Storage for the image. Growing it does not first write zeros over memory
// that the load is about to fill, and its pages are made present at once or,
// from a megabyte on, are huge pages where the system has them, so loading a
// file does not spend its time in page faults.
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

// The in-memory copy of the file last loaded, indexed by file offset: the
// window's image, and that of every run not given one of its own (runs on
// several threads at once each have their own). It keeps the last run's
// result until the next load.
extern TCodeImage CodeImage;

// Bytes an image is to hold that were not written into it: `offsets`
// (ascending, distinct, inside the image) all read `value`. An image mapped
// from its file keeps a run's changes aside like this, so that its pages stay
// the file's and cost no copy; the save lays them over the image.
struct TImagePatch {
    std::vector<std::uint32_t> offsets;
    std::uint8_t value = 0;

    bool empty() const { return offsets.empty(); }
    void clear() { offsets.clear(); }
};

// Writes the patch into `image` and empties it.
void ApplyPatch(TCodeImage& image, TImagePatch& patch);

// Whether `image` is mapped from its file (MapFileIntoImage), so that writing
// into it copies each page it touches. Never on systems that read every file.
bool SharesPagesWithFile(const TCodeImage& image);

#if defined(__linux__)
// Makes `image` the regular file open as `fd`, `size` bytes long, mapped
// privately: its pages come from the page cache as they are first used and
// are copied only where the image is written to, so a large load costs no
// fresh memory. Until the image is replaced, the pages not written to follow
// the file; MappedInputUnchanged says whether the file kept still. False,
// with `image` emptied or untouched, when the file cannot be mapped (small
// files are not), and the caller reads it instead.
bool MapFileIntoImage(int fd, std::size_t size, TCodeImage& image);

// False when `data` is the image mapped by MapFileIntoImage and its file has
// been written to, resized or cut short since (as far as its size and
// modification time tell), so the image may no longer be one state of it.
bool MappedInputUnchanged(const std::uint8_t* data);
#endif

}  // namespace tarvix
