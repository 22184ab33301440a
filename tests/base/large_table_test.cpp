#include "large_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace tarvix {
namespace {

// Sizes in bytes on both sides of where the allocators change their memory:
// ordinary, whole pages made present, then huge pages as well.
class FilledTableTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FilledTableTest, StartsZeroedAndKeepsWhatIsWritten) {
    const std::size_t count = GetParam() / sizeof(std::uint32_t);
    FilledTable<std::uint32_t> table(count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(table[i], 0u) << i;
    for (std::size_t i = 0; i < count; ++i) table[i] = static_cast<std::uint32_t>(i * 2654435761u);
    const FilledTable<std::uint32_t> copy = table;
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(copy[i], table[i]) << i;
}

TEST_P(FilledTableTest, GrowsThroughEverySizeKeepingItsEntries) {
    // Growing from nothing passes each threshold on the way.
    const std::size_t count = GetParam() / sizeof(std::uint64_t);
    FilledTable<std::pair<std::uint32_t, std::uint16_t>> grown;
    for (std::size_t i = 0; i < count; ++i)
        grown.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(i * 7));
    ASSERT_EQ(grown.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(grown[i].first, i);
        ASSERT_EQ(grown[i].second, static_cast<std::uint16_t>(i * 7));
    }
    grown.clear();
    grown.shrink_to_fit();
    EXPECT_TRUE(grown.empty());
}

TEST(FilledTable, BitsByByteOffset) {
    // A bit for each byte of a 3 MiB image, as the check keeps them.
    std::vector<bool, FilledTableAllocator<bool>> bits(std::size_t{3} << 20);
    bits[0] = true;
    bits[bits.size() - 1] = true;
    bits[(std::size_t{64} << 10) * 8 + 1] = true;
    std::size_t set = 0;
    for (const bool bit : bits) set += bit;
    EXPECT_EQ(set, 3u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sizes, FilledTableTest, ::testing::Values(
    std::size_t{0}, std::size_t{8}, std::size_t{4096},
    (std::size_t{64} << 10) - 8, std::size_t{64} << 10, (std::size_t{64} << 10) + 8,
    (std::size_t{2} << 20) - 8, std::size_t{2} << 20, (std::size_t{2} << 20) + 4104));
// clang-format on

}  // namespace
}  // namespace tarvix
