#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tarvix {

// Memory for a table of many megabytes that is read at random (a hash index,
// names looked up in sorted order). Each 4 KiB page costs a TLB miss, which
// under a virtual machine's nested paging costs about as much as the access
// itself; from 2 MiB on the memory is aligned to 2 MiB and offered to the
// system for huge pages (Linux, where it is only a hint; elsewhere ordinary
// memory).
struct LargeTableMemory {
    static void* Allocate(std::size_t bytes);
    static void Free(void* data, std::size_t bytes) noexcept;
};

// Memory for a table that is written whole as soon as it is made (a state for
// every byte of an image, a hash table cleared as it grows). The first touch
// of each fresh page costs a page fault, under a virtual machine about 10 us;
// from 64 KiB on, the pages are made present in one call instead, at about a
// twentieth of that (Linux 5.14 and later; elsewhere, and where refused, an
// ordinary allocation). The memory comes from the ordinary heap, so a
// process that makes such tables again and again reuses its pages.
struct FilledTableMemory {
    static void* Allocate(std::size_t bytes);
    static void Free(void* data, std::size_t bytes) noexcept;
};

// A standard allocator over one of the memories above.
template <typename T, typename Memory>
struct TableAllocator {
    using value_type = T;

    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U, Memory>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(Memory::Allocate(count * sizeof(T)));
    }
    void deallocate(T* data, std::size_t count) noexcept { Memory::Free(data, count * sizeof(T)); }

    template <typename U>
    friend bool operator==(const TableAllocator&, const TableAllocator<U, Memory>&) {
        return true;
    }
};

template <typename T>
using LargeTableAllocator = TableAllocator<T, LargeTableMemory>;
template <typename T>
using LargeTable = std::vector<T, LargeTableAllocator<T>>;

template <typename T>
using FilledTableAllocator = TableAllocator<T, FilledTableMemory>;
template <typename T>
using FilledTable = std::vector<T, FilledTableAllocator<T>>;

}  // namespace tarvix
