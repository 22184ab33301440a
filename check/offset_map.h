#pragma once

#include <cstdint>
#include <vector>

#include "large_table.h"

// A map from file offsets to 32-bit values for the few offsets of an image
// that need one (the targets of branches and calls, say), where a vector
// indexed by offset would take 4 bytes for every byte of the image: open
// addressing, linear probing, no erasing. Absent keys read as 0.
namespace tarvix::check {

class OffsetMap {
public:
    // The value at `offset`, inserted as 0 when absent. Valid until the next
    // insertion.
    std::uint32_t& operator[](std::uint32_t offset) {
        if (2 * (count_ + 1) > keys_.size()) Grow();
        std::size_t slot = SlotOf(offset);
        while (keys_[slot] != kEmpty && keys_[slot] != offset) slot = (slot + 1) & Mask();
        if (keys_[slot] == kEmpty) {
            keys_[slot] = offset;
            ++count_;
        }
        return values_[slot];
    }

    // The value at `offset`, or 0.
    std::uint32_t Find(std::uint32_t offset) const {
        if (keys_.empty()) return 0;
        for (std::size_t slot = SlotOf(offset); keys_[slot] != kEmpty; slot = (slot + 1) & Mask()) {
            if (keys_[slot] == offset) return values_[slot];
        }
        return 0;
    }

    std::size_t Size() const { return count_; }

private:
    // Images of 4 GiB or more are not checked: no offset is this.
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    std::size_t Mask() const { return keys_.size() - 1; }
    std::size_t SlotOf(std::uint32_t offset) const {
        // Fibonacci hashing: nearby offsets land far apart.
        return static_cast<std::size_t>((offset * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void Grow() {
        FilledTable<std::uint32_t> keys = std::move(keys_);
        FilledTable<std::uint32_t> values = std::move(values_);
        bits_ = keys.empty() ? 6 : bits_ + 1;
        keys_.assign(std::size_t{1} << bits_, kEmpty);
        values_.assign(keys_.size(), 0);
        count_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != kEmpty) (*this)[keys[i]] = values[i];
        }
    }

    // Cleared whole at each growth.
    FilledTable<std::uint32_t> keys_;
    FilledTable<std::uint32_t> values_;
    std::size_t count_ = 0;
    int bits_ = 0;
};

}  // namespace tarvix::check
