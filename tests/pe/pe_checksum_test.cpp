// The PE checksum and the certificate table on crafted images; the checksum
// against python3-pefile on real DLLs is checksum_pefile.py.
#include "pe_checksum.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "pe_fixture.h"
#include "test_support.h"

namespace tarvix::pe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixture::kOptionalHeaderOffset;
using fixture::PEBuilder;
using fixture::Put32;

// PE32 and PE32+ both have CheckSum 64 bytes into the optional header, so one constant serves
// both.
constexpr std::int64_t kCheckSumField = kOptionalHeaderOffset + 64;
// A directory entry is eight bytes, address then size. The entries start at 96 in PE32 and at 112
// in PE32+, so entry 4 starts at 96 + 4 * 8 = 128 or 112 + 4 * 8 = 144, with its size four bytes
// further.
constexpr std::uint32_t kCertificateSize32 = 128 + 4;      // data directory 4's size, PE32
constexpr std::uint32_t kCertificateSize32Plus = 144 + 4;  // and PE32+

// Works on its own copy, so the caller's image keeps its length.
Bytes Truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

struct LocateCase {
    const char* name;
    std::function<Bytes()> image;
    // Empty when the header does not hold all four bytes of the field; stored_checksum is then not
    // compared.
    std::optional<std::int64_t> checksum_offset;
    std::uint32_t stored_checksum;
    bool has_certificate_table;
};

// The header sizes sit one byte below what a field needs: directory 4 ends at 136, so 135 hides
// it, and CheckSum ends at 68, so 67 hides that. With four directories announced, only entries 0
// to 3 exist. An image of 62 bytes ends halfway through the four-byte header offset at 60.
const LocateCase kLocateCases[] = {
    {"PE32", [] { return PEBuilder().Opt32(64, 0x12345678).Build(); }, kCheckSumField, 0x12345678,
     false},
    {"CertificateTable",
     [] {
         // The size decides, not the address: the next case keeps the address 0x400 without a size
         // and expects no table.
         return PEBuilder()
             .Opt32(kCertificateSize32 - 4, 0x400)
             .Opt32(kCertificateSize32, 8)
             .Build();
     },
     kCheckSumField, 0, true},
    {"CertificateTableOfSizeZero",
     [] { return PEBuilder().Opt32(kCertificateSize32 - 4, 0x400).Build(); }, kCheckSumField, 0,
     false},
    {"FourDataDirectoriesOnly",
     [] { return PEBuilder().Opt32(92, 4).Opt32(kCertificateSize32, 8).Build(); }, kCheckSumField,
     0, false},
    {"OptionalHeaderEndsBeforeDirectory4",
     [] { return PEBuilder().File16(16, 135).Opt32(kCertificateSize32, 8).Build(); },
     kCheckSumField, 0, false},
    {"OptionalHeaderEndsBeforeCheckSum",
     [] { return PEBuilder().File16(16, 67).Opt32(64, 0x12345678).Build(); }, std::nullopt, 0,
     false},
    {"PE32PlusCertificateTable",
     [] {
         // Turns the image into PE32+: the magic becomes 0x20B, the directory count moves to 108,
         // and sixteen entries make the header 112 + 16 * 8 = 240 bytes long.
         return PEBuilder()
             .Opt16(0, 0x20B)
             .Opt32(108, 16)
             .File16(16, 240)
             .Opt32(kCertificateSize32Plus, 8)
             .Build();
     },
     kCheckSumField, 0, true},
    {"PE32PlusIgnoresThePE32Entry",
     [] {
         // In PE32+ the offset 132 is the size of directory 2 (112 + 2 * 8 + 4), so a value there
         // must not be taken for a certificate table.
         return PEBuilder()
             .Opt16(0, 0x20B)
             .Opt32(108, 16)
             .File16(16, 240)
             .Opt32(kCertificateSize32, 8)
             .Build();
     },
     kCheckSumField, 0, false},
    {"TruncatedInsideCheckSum",
     [] { return Truncated(PEBuilder().Opt32(64, 0x12345678).Build(), kCheckSumField + 3); },
     std::nullopt, 0, false},
    {"TruncatedRightAfterCheckSum",
     [] { return Truncated(PEBuilder().Opt32(64, 0x12345678).Build(), kCheckSumField + 4); },
     kCheckSumField, 0x12345678, false},
    {"TruncatedInsideDirectory4",
     [] {
         // Leaves three of the size's four bytes. CheckSum lies earlier and is still whole, so it
         // is found all the same.
         return Truncated(PEBuilder().Opt32(kCertificateSize32, 8).Build(),
                          kOptionalHeaderOffset + kCertificateSize32 + 3);
     },
     kCheckSumField, 0, false},
    {"TruncatedBeforeSizeOfOptionalHeader",
     [] { return Truncated(PEBuilder().Build(), fixture::kFileHeaderOffset + 17); }, std::nullopt,
     0, false},
    {"SignatureWithoutMZ", [] { return PEBuilder().Dos16(0, 0).Build(); }, kCheckSumField, 0,
     false},
    {"NoSignature", [] { return PEBuilder().Dos16(fixture::kPEOffset, 0).Build(); }, std::nullopt,
     0, false},
    {"NegativeELfanew", [] { return PEBuilder().Dos32(60, 0xFFFFFF80).Build(); }, std::nullopt, 0,
     false},
    {"ELfanewPastTheEnd", [] { return PEBuilder().Dos32(60, 0x7FFFFFFE).Build(); }, std::nullopt, 0,
     false},
    {"DosHeaderOnly", [] { return Truncated(PEBuilder().Build(), 62); }, std::nullopt, 0, false},
    {"Empty", [] { return Bytes{}; }, std::nullopt, 0, false},
};

class LocateTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateTest, FindsTheFieldsThatExist) {
    const Bytes image = GetParam().image();
    const ChecksumFields fields = LocateChecksumFields(image);
    EXPECT_EQ(fields.checksum_offset, GetParam().checksum_offset);
    if (fields.checksum_offset) {
        EXPECT_EQ(fields.stored_checksum, GetParam().stored_checksum);
    }
    EXPECT_EQ(fields.has_certificate_table, GetParam().has_certificate_table);
}

INSTANTIATE_TEST_SUITE_P(Images, LocateTest, ::testing::ValuesIn(kLocateCases),
                         ::tarvix::testing::CaseName());

// Sums worked out by hand.
struct SumCase {
    const char* name;
    Bytes image;
    // Where the four bytes counted as zero begin. The value 100 leaves the sum unchanged: it is
    // past the end of the short images and among zeros in the long one.
    std::int64_t checksum_offset;
    // The 16-bit sum with its carries folded back in, plus the image's length, which is not
    // folded.
    std::uint32_t checksum;
};

// Each position must be below size, as the writes are not bounds-checked.
Bytes Zeros(std::size_t size, std::vector<std::pair<std::size_t, std::uint8_t>> bytes) {
    Bytes image(size, 0);
    for (const auto& [at, value] : bytes) image[at] = value;
    return image;
}

// For the carry case, 0xFFFF + 0x0002 = 0x10001 folds to 0x0002, and the length 4 is added. With
// the field at offset 1, bytes 1 to 4 count as zero, leaving 0x0011 + 0x6600 = 0x6611. In the long
// image, byte 16383 is at an odd offset and so a high byte, giving 0x0100, while 16384 starts the
// next word. A field at 16382 covers both and leaves only the final 0x03.
const SumCase kSumCases[] = {
    {"Empty", {}, 100, 0},
    {"OddByteIsALowByte", {0x01}, 100, 0x0001 + 1},
    {"WordsAreLittleEndian", {0x01, 0x02, 0x03}, 100, 0x0201 + 0x0003 + 3},
    {"CarryWrapsAround", {0xFF, 0xFF, 0x02, 0x00}, 100, 0x0002 + 4},
    {"AllOnesStayAllOnes", Bytes(6, 0xFF), 100, 0xFFFF + 6},
    {"CheckSumBytesCountAsZero", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 1, 0x6611 + 6},
    {"CheckSumFieldPastTheEnd", {0x01, 0x02, 0x03, 0x04}, 2, 0x0201 + 4},
    // Over the reader's chunks, with an odd final byte.
    {"LongImage", Zeros(40001, {{16383, 0x01}, {16384, 0x02}, {40000, 0x03}}), 100,
     0x0100 + 0x0002 + 0x0003 + 40001},
    {"CheckSumAcrossChunks", Zeros(40001, {{16383, 0x01}, {16384, 0x02}, {40000, 0x03}}), 16382,
     0x0003 + 40001},
};

class SumTest : public ::testing::TestWithParam<SumCase> {};

TEST_P(SumTest, MatchesTheHandSum) {
    EXPECT_EQ(ComputeChecksum(GetParam().image, GetParam().checksum_offset), GetParam().checksum);
}

INSTANTIATE_TEST_SUITE_P(Images, SumTest, ::testing::ValuesIn(kSumCases),
                         ::tarvix::testing::CaseName());

// The image must reach past the CheckSum field, so any truncation comes after this call.
Bytes WithChecksum(Bytes image, std::uint32_t checksum) {
    Put32(image, static_cast<std::uint32_t>(kCheckSumField), checksum);
    return image;
}

Bytes SmallPE() {
    Bytes image = PEBuilder().Build();
    image.push_back(0x5A);  // odd length
    return image;
}

TEST(ChecksumTest, ValidOnlyWhenNonZeroAndEqual) {
    const Bytes image = SmallPE();
    // The field's own bytes count as zero, so this sum still holds after WithChecksum stores it in
    // the image.
    const std::uint32_t sum = ComputeChecksum(image, kCheckSumField);
    const auto valid = [](const Bytes& bytes) {
        return HasValidChecksum(bytes, LocateChecksumFields(bytes));
    };
    EXPECT_TRUE(valid(WithChecksum(image, sum)));
    EXPECT_FALSE(valid(WithChecksum(image, sum + 1)));
    EXPECT_FALSE(valid(WithChecksum(image, 0)));
    // A truncated header has no field, whatever its bytes.
    EXPECT_FALSE(valid(Truncated(WithChecksum(image, sum), kCheckSumField + 2)));
}

TEST(ChecksumTest, UpdateStoresTheNewChecksum) {
    // The old value is nonzero and must not leak into the new sum.
    Bytes image = WithChecksum(SmallPE(), 0xDEADBEEF);
    // Located before the edit below, which changes section data only, so the offset stays right
    // for the update.
    const ChecksumFields fields = LocateChecksumFields(image);
    image[fixture::kDataRaw] = 0x90;
    const auto stored = UpdateChecksum(image, fields);
    ASSERT_TRUE(stored.has_value());
    // Recomputing after the store gives the same number only because the stored bytes are left out
    // of the sum.
    EXPECT_EQ(*stored, ComputeChecksum(image, kCheckSumField));
    EXPECT_EQ(LocateChecksumFields(image).stored_checksum, *stored);
    EXPECT_TRUE(HasValidChecksum(image, LocateChecksumFields(image)));
}

TEST(ChecksumTest, UpdateWithoutAFieldChangesNothing) {
    Bytes image = Truncated(SmallPE(), kCheckSumField + 2);
    // Compared after both refused updates, so neither may write even part of a checksum.
    const Bytes before = image;
    EXPECT_FALSE(UpdateChecksum(image, LocateChecksumFields(image)).has_value());
    // Fields that name a place the image does not hold are refused as well.
    ChecksumFields stale;
    // Three bytes remain from this offset, one fewer than the field needs.
    stale.checksum_offset = static_cast<std::int64_t>(image.size()) - 3;
    EXPECT_FALSE(UpdateChecksum(image, stale).has_value());
    EXPECT_EQ(image, before);
}

}  // namespace
}  // namespace tarvix::pe
