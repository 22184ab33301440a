#pragma once

// The peak of the bytes allocated on the heap while a harness measures, from
// the sanitizer allocator's hooks: every allocation and release is reported.
// A harness installs the hooks once (InstallAllocationMeter from
// LLVMFuzzerInitialize) and measures what it bounds with AllocationPeak.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>

namespace tarvix::fuzz {

struct AllocationMeter {
    bool tracking = false;
    std::int64_t live = 0;
    std::int64_t peak = 0;
};

inline AllocationMeter allocation_meter;

inline void OnAllocation(const volatile void*, std::size_t size) {
    if (!allocation_meter.tracking) return;
    allocation_meter.live += static_cast<std::int64_t>(size);
    if (allocation_meter.live > allocation_meter.peak)
        allocation_meter.peak = allocation_meter.live;
}

inline void OnRelease(const volatile void* p) {
    if (allocation_meter.tracking)
        allocation_meter.live -=
            static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

inline void InstallAllocationMeter() {
    __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
}

// The peak of the bytes held at once while `work` runs, counting only what it
// allocates itself.
template <class Work>
std::int64_t AllocationPeak(Work&& work) {
    allocation_meter = {true, 0, 0};
    work();
    allocation_meter.tracking = false;
    return allocation_meter.peak;
}

}  // namespace tarvix::fuzz
