// Reads arbitrary bytes as a PE image and runs the removal check over every
// FWAIT candidate in it. The seeds are small PE images whose headers,
// sections, relocations, exports and entry points the fuzzer then bends. What
// the check promises: no crash, no hang, each byte decoded at most once while
// following the code, and memory within a small multiple of the image.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "byte_reader.h"
#include "removal_check.h"
#include "x87_decoder.h"

namespace {

// Bytes allocated through operator new while a check is built and used.
bool tracking = false;
std::int64_t live = 0;
std::int64_t peak = 0;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

// The sanitizer's allocator reports every allocation and release.
void OnAllocation(const volatile void*, std::size_t size) {
    if (!tracking) return;
    live += static_cast<std::int64_t>(size);
    if (live > peak) peak = live;
}

void OnRelease(const volatile void* p) {
    if (tracking)
        live -=
            static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvix::check::RemovalCheck;
    const std::span<const std::uint8_t> image(data, size);
    live = 0;
    peak = 0;
    tracking = true;
    {
        const auto check = RemovalCheck::ForImage(image);
        if (check) {
            Check(check->Stats().decodes <= static_cast<std::int64_t>(size),
                  "each byte decoded at most once as an instruction start");
            Check(check->Stats().decoded_bytes <= 15 * static_cast<std::int64_t>(size),
                  "decoded bytes bounded by the image");
            const tarvix::ByteReader reader(image);
            for (std::size_t fwait = 2; fwait < size; ++fwait) {
                if (data[fwait] != 0x9B) continue;
                for (std::int64_t distance = 2; distance <= 7; ++distance) {
                    const std::int64_t start = static_cast<std::int64_t>(fwait) - distance;
                    if (start < 0 || tarvix::x87::InstructionLength(reader, start) != distance)
                        continue;
                    check->Judge(start, static_cast<std::int64_t>(fwait));
                    check->JudgeLocally(start, static_cast<std::int64_t>(fwait));
                }
            }
        }
    }
    tracking = false;
    Check(peak <= 16 * static_cast<std::int64_t>(size) + (1 << 20),
          "memory within a small multiple of the image");
    return 0;
}
