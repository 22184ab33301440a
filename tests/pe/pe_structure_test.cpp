#include "pe_structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_source.h"
#include "pe_fixture.h"
#include "pe_stream.h"

// The one walk of the headers and the section table, which the reader, the
// checksum and the removal check's layout share: where a file that ends
// inside a header, or states odd sizes, leaves each field.
namespace tarvix::pe {
namespace {

using fixture::kOptionalHeaderOffset;
using fixture::kPEOffset;
using fixture::kSectionTableOffset;
using fixture::PEBuilder;

PEStructure Walk(const std::vector<std::uint8_t>& bytes) {
    PEStream stream(MemorySource(bytes));
    return ReadPEStructure(stream);
}

SectionTable Sections(const std::vector<std::uint8_t>& bytes, const PEStructure& headers) {
    PEStream stream(MemorySource(bytes));
    return ReadSectionTable(stream, headers.SectionTableOffset(), headers.NumberOfSections());
}

TEST(PEStructureTest, WalksAWholeImage) {
    const auto bytes = PEBuilder().Section(0x3000, 0x200, 0x600).Build();
    const PEStructure headers = Walk(bytes);
    EXPECT_TRUE(headers.IsMZ());
    EXPECT_TRUE(headers.is_pe);
    EXPECT_EQ(headers.pe_header, kPEOffset);
    EXPECT_EQ(headers.OptionalHeaderOffset(), kOptionalHeaderOffset);
    EXPECT_EQ(headers.SectionTableOffset(), kSectionTableOffset);
    EXPECT_EQ(headers.Magic(), kMagicPE32);
    const SectionTable table = Sections(bytes, headers);
    ASSERT_EQ(table.headers.size(), 2u);
    EXPECT_EQ(table.whole, 2u);
    EXPECT_EQ(table.headers[0].rva, fixture::kDataRva);
    EXPECT_EQ(table.headers[0].file_offset, fixture::kDataRaw);
    EXPECT_EQ(table.headers[1].rva, 0x3000u);
    EXPECT_EQ(table.headers[1].virtual_size, 0x200u);
    EXPECT_EQ(table.headers[1].file_offset, 0x600u);
}

TEST(PEStructureTest, NegativeOrMissingSignatureIsNoPE) {
    EXPECT_FALSE(Walk(PEBuilder().Dos32(60, 0x80000000u).Build()).is_pe);
    EXPECT_FALSE(Walk(PEBuilder().Dos32(60, 0x7FFFFFF0u).Build()).is_pe);
    // "PE\0\0" cut short by the end of the file.
    auto bytes = PEBuilder().Build();
    bytes.resize(kPEOffset + 3);
    EXPECT_FALSE(Walk(bytes).is_pe);
}

// A data directory exists only when NumberOfRvaAndSizes counts it and the
// optional header, as long as SizeOfOptionalHeader says, holds its entry.
struct DirectoryCase {
    std::string name;
    std::uint16_t magic;
    std::uint32_t count;
    std::uint16_t size_of_optional_header;
    bool exists;
};

class DirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryTest, ExistsOnlyWhereCountedAndInside) {
    const DirectoryCase& c = GetParam();
    const OptionalHeaderForm& form = *FormOf(c.magic);
    const int entry = form.directories + 8 * kCertificateTable;
    const auto bytes = PEBuilder()
                           .Opt16(0, c.magic)
                           .Opt32(static_cast<std::uint32_t>(form.directory_count), c.count)
                           .File16(16, c.size_of_optional_header)
                           .Opt32(static_cast<std::uint32_t>(entry), 0x5000)
                           .Opt32(static_cast<std::uint32_t>(entry + 4), 0x80)
                           .Build();
    const auto directory = Walk(bytes).Directory(form, kCertificateTable);
    ASSERT_EQ(directory.has_value(), c.exists);
    if (c.exists) {
        EXPECT_EQ(directory->rva, 0x5000u);
        EXPECT_EQ(directory->size, 0x80u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryTest, ::testing::Values(
    DirectoryCase{"PE32", kMagicPE32, 16, 224, true},
    DirectoryCase{"PE32Plus", kMagicPE32Plus, 16, 240, true},
    DirectoryCase{"CountedExactly", kMagicPE32, 5, 224, true},
    DirectoryCase{"NotCounted", kMagicPE32, 4, 224, false},
    DirectoryCase{"EntryEndsTheOptionalHeader", kMagicPE32, 16, 96 + 40, true},
    DirectoryCase{"EntryPastTheOptionalHeader", kMagicPE32, 16, 96 + 39, false},
    DirectoryCase{"PE32PlusEntryPastTheOptionalHeader", kMagicPE32Plus, 16, 112 + 39, false}
), [](const ::testing::TestParamInfo<DirectoryCase>& param) { return param.param.name; });
// clang-format on

TEST(PEStructureTest, FieldsTheFileCutsShortReadZero) {
    auto bytes = PEBuilder().Opt32(64, 0x12345678).Build();
    bytes.resize(kOptionalHeaderOffset + 66);  // inside CheckSum
    const PEStructure headers = Walk(bytes);
    EXPECT_TRUE(headers.is_pe);
    EXPECT_EQ(headers.optional_header_present, 66);
    EXPECT_TRUE(headers.OptionalHeaderHolds(60, 4));
    EXPECT_FALSE(headers.OptionalHeaderHolds(64, 4));
    EXPECT_EQ(headers.OptionalHeaderField(64, 4), 0u);
    // The copy keeps the bytes the file held, zeros after them.
    EXPECT_EQ(headers.optional_header[64], 0x78);
    EXPECT_EQ(headers.optional_header[65], 0x56);
    EXPECT_EQ(headers.optional_header[66], 0);
    EXPECT_TRUE(Sections(bytes, headers).headers.empty());
}

TEST(PEStructureTest, ASectionHeaderCutShortIsNotWhole) {
    auto bytes = PEBuilder().Section(0x3000, 0x200, 0x600).Build();
    bytes.resize(kSectionTableOffset + 40 + 24);  // inside the second header
    const SectionTable table = Sections(bytes, Walk(bytes));
    ASSERT_EQ(table.headers.size(), 2u);
    EXPECT_EQ(table.whole, 1u);
    EXPECT_EQ(table.headers[1].rva, 0x3000u);
    EXPECT_EQ(table.headers[1].characteristics, 0u);  // past the end: zero
}

}  // namespace
}  // namespace tarvix::pe
