#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "large_table.h"

// What the traversal learned of each byte of a PE image's executable
// sections: which bytes are instructions of the reached code (and whether
// that code was reached only by speculation), which are read as data, which a
// base relocation patches. Built once by TraceCode (traversal.h), or by hand
// in tests, and never changed afterwards: the candidates are judged against it.
namespace tarvix::check {

using ByteState = std::uint16_t;
namespace byte_state {
inline constexpr ByteState kExecutable = 1 << 0;   // inside an executable section
inline constexpr ByteState kStart = 1 << 1;        // first byte of an instruction of the code
inline constexpr ByteState kInside = 1 << 2;       // later byte of such an instruction
inline constexpr ByteState kSpeculative = 1 << 3;  // that code was reached only by speculation
inline constexpr ByteState kData = 1 << 4;         // the code reads it as data
inline constexpr ByteState kRelocated = 1 << 5;    // a base relocation patches it
inline constexpr ByteState kRelocStart = 1 << 6;   // a relocated field starts here
// The bits a finished map holds; the traversal keeps its own work in the others.
inline constexpr ByteState kFinal =
    kExecutable | kStart | kInside | kSpeculative | kData | kRelocated | kRelocStart;
}  // namespace byte_state

// A state for every byte of the window; written whole when made.
using ByteStates = FilledTable<ByteState>;

// Bytes the code reads as data, and the instruction that reads them.
struct DataRead {
    std::int64_t start = 0;
    std::int64_t reader = 0;  // file offset of the reading instruction
    std::uint32_t width = 0;
};

// What the traversal did, for tests, the fuzzer and the benchmarks.
struct TraversalStats {
    std::int64_t decodes = 0;            // instructions decoded while following code
    std::int64_t decoded_bytes = 0;      // their lengths, summed
    std::int64_t instructions = 0;       // instructions of the finished map
    std::int64_t dropped_runs = 0;       // runs of code given up as not code
    std::int64_t speculative_seeds = 0;  // aligned dwords of the image that hold a code address
    std::int64_t speculative_tries = 0;  // addresses found by scanning the image, followed
    std::int64_t speculative_kept = 0;   // of which the code was kept
};

class CodeMap {
public:
    CodeMap() = default;
    // The states of the bytes from `window_start` on; bytes outside the
    // window are in no executable section. `reads` in any order.
    CodeMap(std::int64_t window_start, ByteStates states, std::vector<DataRead> reads);
    CodeMap(std::int64_t window_start, const std::vector<ByteState>& states,
            std::vector<DataRead> reads)
        : CodeMap(window_start, ByteStates(states.begin(), states.end()), std::move(reads)) {}

    ByteState State(std::int64_t offset) const {
        const std::int64_t index = offset - window_start_;
        return index >= 0 && index < static_cast<std::int64_t>(states_.size())
                   ? states_[static_cast<std::size_t>(index)]
                   : ByteState{0};
    }
    bool Has(std::int64_t offset, ByteState bits) const { return (State(offset) & bits) != 0; }

    // A read of the code that covers a byte of [start, end], if any.
    std::optional<DataRead> DataReadAt(std::int64_t start, std::int64_t end) const;
    // The instruction of the code that holds `offset`, or -1.
    std::int64_t OwnerOf(std::int64_t offset) const;

    std::int64_t WindowStart() const { return window_start_; }
    std::int64_t WindowSize() const { return static_cast<std::int64_t>(states_.size()); }

private:
    std::int64_t window_start_ = 0;
    ByteStates states_;
    std::vector<DataRead> reads_;  // sorted by start
    std::uint32_t widest_read_ = 0;
};

}  // namespace tarvix::check
