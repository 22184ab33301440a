/*
 * Checks the bounds test and the little-endian reads of the byte reader on small inputs, at the
 * exact edges where an off-by-one or an overflowing sum would show.
 */
#include "byte_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace tarvix {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct RangeCase {
    std::int64_t offset;
    std::int64_t count;
    std::int64_t size;
    bool inside;
};

TEST(RangeInsideTest, EdgesAndWrapAround) {
    // An empty range may start right at the end (10 + 0 in 10), but one byte there is outside. In
    // kMax + 1, 1 + kMax and kMax + kMax the sum does not fit in 64 bits, so a plain offset +
    // count <= size check could go wrong.
    const RangeCase cases[] = {
        {0, 0, 0, true},      {0, 1, 0, false},        {9, 1, 10, true},      {10, 0, 10, true},
        {10, 1, 10, false},   {-1, 1, 10, false},      {5, -1, 10, false},    {kMax, 1, 10, false},
        {1, kMax, 10, false}, {kMax, kMax, 10, false}, {0, kMax, kMax, true},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << " + " << c.count << " in " << c.size);
        EXPECT_EQ(RangeInside(c.offset, c.count, c.size), c.inside);
    }
}

TEST(ByteReaderTest, ReadsLittleEndian) {
    const std::array<std::uint8_t, 5> bytes{0x34, 0x12, 0x78, 0x56, 0x9A};
    const ByteReader reader(bytes);
    EXPECT_EQ(reader.Word(0), 0x1234);
    // An odd offset, ending on the last byte: 0x56 is the low half, 0x9A the high.
    EXPECT_EQ(reader.Word(3), 0x9A56);
    EXPECT_EQ(reader.DWord(0), 0x56781234u);
    EXPECT_EQ(reader.DWord(1), 0x9A567812u);
    // 1 + 4 ends exactly at the size, 5; 2 + 4 would need a sixth byte.
    EXPECT_TRUE(reader.Has(1, 4));
    EXPECT_FALSE(reader.Has(2, 4));
}

}  // namespace
}  // namespace tarvix
