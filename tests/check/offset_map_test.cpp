// OffsetMap against std::map: what is stored is found again across growth,
// absent offsets read as 0, and offsets at the ends of the range are keys
// like any other.
#include "offset_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tarvix::check {
namespace {

TEST(OffsetMapTest, AbsentOffsetsReadAsZero) {
    OffsetMap map;
    EXPECT_EQ(map.Find(0), 0u);
    EXPECT_EQ(map[17], 0u);  // inserted as 0
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_EQ(map.Find(18), 0u);
}

TEST(OffsetMapTest, FindsWhatAMapFinds) {
    OffsetMap map;
    std::map<std::uint32_t, std::uint32_t> expected;
    std::mt19937 random(5);
    for (std::uint32_t i = 0; i < 50000; ++i) {
        // Runs of neighbouring offsets, as code has, and scattered ones, and
        // the largest offset an image below 4 GiB has.
        const std::uint32_t offset = i % 3 == 0   ? i
                                     : i % 3 == 1 ? static_cast<std::uint32_t>(random())
                                                  : UINT32_MAX - 1 - (i % 7);
        map[offset] = i + 1;
        expected[offset] = i + 1;
    }
    EXPECT_EQ(map.Size(), expected.size());
    for (const auto& [offset, value] : expected) ASSERT_EQ(map.Find(offset), value) << offset;
    for (std::uint32_t probe = 0; probe < 20000; ++probe) {
        const std::uint32_t offset = static_cast<std::uint32_t>(random());
        const auto found = expected.find(offset);
        EXPECT_EQ(map.Find(offset), found == expected.end() ? 0u : found->second);
    }
}

}  // namespace
}  // namespace tarvix::check
