#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "pe_file_info.h"
#include "pe_fixture.h"
#include "temp_folder.h"
#include "test_support.h"

namespace tarvix::pe {
namespace {

using fixture::ExportName;
using fixture::Exports;
using fixture::ImportDescriptor;
using fixture::ImportEntry;
using fixture::PEBuilder;
using Lines = std::vector<std::string>;

// A library as "name: entry/hint entry/hint ..." with "#ordinal" for ordinals.
std::string Describe(const TImportExport& library) {
    std::string text = std::string(library.LibraryName) + ":";
    for (const auto& item : library.Items) {
        text += ' ';
        if (item.EntryName.empty()) {
            text += '#';
        } else {
            text.append(item.EntryName).append(1, '/');
        }
        text += std::to_string(item.OrdinalOrHint);
    }
    return text;
}

Lines DescribeImports(const TPEFileInfo& info) {
    Lines lines;
    for (const auto& library : info.ImportLibraries()) lines.push_back(Describe(library));
    return lines;
}

// ---- Import directory ------------------------------------------------------

struct ImportCase {
    const char* name;
    std::vector<ImportDescriptor> descriptors;
    Lines libraries;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportTest : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportTest, Libraries) {
    PEBuilder builder;
    for (const auto& descriptor : GetParam().descriptors) builder.Import(descriptor);
    const TPEFileInfo info(builder.Build(), nfHex);
    EXPECT_EQ(DescribeImports(info), GetParam().libraries);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ImportTest, ::testing::Values(
    ImportCase{"NoImportDirectory", {}, {}},
    ImportCase{"ByNameWithHints", {
        {"KERNEL32.dll", {{"ExitProcess", 0x0119}, {"GetLastError", 0x8000}}}},
        {"KERNEL32.dll: ExitProcess/281 GetLastError/32768"}},
    ImportCase{"ByOrdinal", {
        {"WS2_32.dll", {{"", 0x0010, true}, {"", 0xFFFF, true}}}},
        {"WS2_32.dll: #16 #65535"}},
    ImportCase{"SameLibraryInTwoCasesMerges", {
        {"KERNEL32.dll", {{"A", 1}}},
        {"user32.dll", {{"U", 7}}},
        {"kernel32.dll", {{"B", 2}, {"", 3, true}}}},
        {"KERNEL32.dll: A/1 B/2 #3", "user32.dll: U/7"}},
    ImportCase{"LookupTableRvaZeroUsesAddressTable", {
        {"msvcrt.dll", {{"printf", 5}}, true}},
        {"msvcrt.dll: printf/5"}},
    ImportCase{"SortedIgnoringCase", {
        {"zlib1.dll", {{"z", 0}}}, {"b.dll", {{"b", 0}}}, {"A.dll", {{"a", 0}}}, {"_x.dll", {{"x", 0}}}},
        {"_x.dll: x/0", "A.dll: a/0", "b.dll: b/0", "zlib1.dll: z/0"}},
    ImportCase{"EmptyLookupTable", {{"EMPTY.dll", {}}}, {"EMPTY.dll:"}},
    // Names longer than the blocks the index hashes at a time: letters fold,
    // '@' and '`', 0xC1 and 0xE1 (a bit apart like the cases) stay apart.
    ImportCase{"LongNamesFoldOnlyLetters", {
        {"Long_Library_@_\xC1_Name_With_Every_Letter_AbCdEfGhIjKlMnOpQrStUvWxYz.dll", {{"f", 1}}},
        {"LONG_LIBRARY_@_\xC1_NAME_WITH_EVERY_LETTER_ABCDEFGHIJKLMNOPQRSTUVWXYZ.DLL", {{"f", 2}}},
        {"long_library_`_\xC1_name_with_every_letter_abcdefghijklmnopqrstuvwxyz.dll", {{"a", 3}}},
        {"long_library_@_\xE1_name_with_every_letter_abcdefghijklmnopqrstuvwxyz.dll", {{"b", 4}}}},
        {"Long_Library_@_\xC1_Name_With_Every_Letter_AbCdEfGhIjKlMnOpQrStUvWxYz.dll: f/1 f/2",
         "long_library_@_\xE1_name_with_every_letter_abcdefghijklmnopqrstuvwxyz.dll: b/4",
         "long_library_`_\xC1_name_with_every_letter_abcdefghijklmnopqrstuvwxyz.dll: a/3"}},
    // The index hashes a name's first 32 bytes and its length: these share
    // both, and are told apart (or merged, ignoring case) by the whole name.
    ImportCase{"NamesSharingTheirFirst32BytesAndLength", {
        {"A_library_name_whose_first_32_b_one.dll", {{"a", 1}}},
        {"A_library_name_whose_first_32_b_two.dll", {{"b", 2}}},
        {"a_LIBRARY_name_whose_first_32_b_ONE.dll", {{"c", 3}}},
        {"A_library_name_whose_first_32_b_six.dll", {{"d", 4}}},
        {"A_library_name_whose_first_32_b_Two.DLL", {{"e", 5}}},
        {"A_library_name_whose_first_32_b_one.dl", {{"f", 6}}}},
        {"A_library_name_whose_first_32_b_one.dl: f/6",
         "A_library_name_whose_first_32_b_one.dll: a/1 c/3",
         "A_library_name_whose_first_32_b_six.dll: d/4",
         "A_library_name_whose_first_32_b_two.dll: b/2 e/5"}}
), ::tarvix::testing::CaseName());
// clang-format on

TEST(Imports, DirectoryOutsideEverySectionGivesNoLibraries) {
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}}}).Build();
    fixture::Put32(bytes, fixture::kOptionalHeaderOffset + 104, 0x00900000);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_TRUE(info.ImportLibraries().empty());
}

TEST(Imports, FirstDescriptorWithoutNameEndsTheWalk) {
    fixture::Layout layout;
    auto bytes =
        PEBuilder().Import({"A.dll", {{"a", 1}}}).Import({"B.dll", {{"b", 1}}}).Build(&layout);
    const std::uint32_t second = layout.import_directory_rva - fixture::kDelta + 20;
    fixture::Put32(bytes, second + 12, 0);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), Lines{"A.dll: a/1"});
}

TEST(Imports, WalkEndsQuietlyWhereTheFileEnds) {
    // Cut inside the last hint/name entry, then inside the lookup table: the
    // walk takes what is there and never fails.
    fixture::Layout layout;
    const auto whole = PEBuilder().Import({"A.dll", {{"First", 1}, {"Second", 2}}}).Build(&layout);
    for (std::size_t size = whole.size(); size > fixture::kDataRaw; --size) {
        std::vector<std::uint8_t> bytes(whole.begin(),
                                        whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NO_THROW(TPEFileInfo(bytes, nfHex)) << size;
    }
    std::vector<std::uint8_t> bytes(whole.begin(), whole.end() - 3);  // "nd" and the zero cut
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), Lines{"A.dll: First/1 Seco/2"});
}

TEST(Imports, ManyDescriptorsSharingOneLookupTableAreCapped) {
    // Every descriptor points at the same long lookup table: without a cap the
    // items would grow with the square of the file size.
    std::vector<ImportEntry> entries(400, ImportEntry{"", 1, true});
    auto bytes = PEBuilder().Import({"A.dll", entries}).Build();
    const std::uint32_t table = fixture::kDataRaw;
    const std::uint32_t count = 200;
    // Move the lookup table out of the way: descriptors 1..count copy descriptor 0.
    std::vector<std::uint8_t> first(bytes.begin() + table, bytes.begin() + table + 20);
    std::vector<std::uint8_t> crafted(bytes);
    const std::uint32_t tail = static_cast<std::uint32_t>(crafted.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        for (std::uint32_t b = 0; b < 20; ++b)
            fixture::PutText(crafted, tail + 20 * i + b, std::string(1, char(first[b])));
    }
    fixture::Put32(crafted, tail + 20 * count + 12, 0);  // the terminating descriptor
    fixture::Put32(crafted, fixture::kOptionalHeaderOffset + 104, tail + fixture::kDelta);
    const TPEFileInfo info(crafted, nfHex);
    ASSERT_EQ(info.ImportLibraries().size(), 1u);
    const std::size_t items = info.ImportLibraries()[0].Items.size();
    EXPECT_EQ(items, crafted.size() / 4);
    EXPECT_LT(items, std::size_t{count} * entries.size());
}

// An entry as "name/ordinal or hint".
std::string EntryText(std::string_view name, int value) {
    std::string text(name);
    text += '/';
    text += std::to_string(value);
    return text;
}

// What the reader must list for a hint/name entry at `at`: the hint, then the
// name up to its zero byte, at most 256 bytes, or to the end of the file.
std::string EntryAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < bytes.size() ? bytes[i] : 0; };
    std::string name;
    for (std::size_t i = at + 2; i < bytes.size() && i < at + 2 + 256 && bytes[i] != 0; ++i)
        name += static_cast<char>(bytes[i]);
    return EntryText(name, byte(at) | byte(at + 1) << 8);
}

TEST(ImportBomb, EntriesNamingEveryByteOfOneRunListInFull) {
    // A lookup table of 20000 entries, each naming the hint/name entry one
    // byte further into a 700-byte run of text than the last: every name is a
    // different stretch of up to 256 bytes of the same run, the last ones cut
    // by its zero. Ordinals and entries past the end of the file come between.
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}}}).Build();
    const auto run = static_cast<std::uint32_t>(bytes.size());
    for (std::uint32_t i = 0; i < 700; ++i)
        fixture::PutText(bytes, run + i, std::string(1, static_cast<char>('!' + i % 90)));
    fixture::PutText(bytes, run + 700, std::string(1, '\0'));
    const auto table = static_cast<std::uint32_t>(bytes.size() + 3) & ~3u;
    constexpr std::uint32_t kEntries = 20000;
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        std::uint32_t entry = run + i % 703 + fixture::kDelta;
        if (i % 97 == 0) entry = 0x80000000u | i;
        if (i % 101 == 0) entry = 0x7FFFFFF0u;  // past the end: no hint, no name
        fixture::Put32(bytes, table + 4 * i, entry);
    }
    fixture::Put32(bytes, table + 4 * kEntries, 0);
    fixture::Put32(bytes, fixture::kDataRaw, table + fixture::kDelta);
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        if (i % 101 == 0) {
            expected.push_back("/0");
        } else if (i % 97 == 0) {
            expected.push_back(EntryText("", static_cast<int>(i & 0xFFFF)));
        } else {
            expected.push_back(EntryAt(bytes, run + i % 703));
        }
    }
    const TPEFileInfo info(bytes, nfHex);
    ASSERT_EQ(info.ImportLibraries().size(), 1u);
    const auto items = info.ImportLibraries()[0].Items;
    ASSERT_EQ(items.size(), std::size_t{kEntries});
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        const auto item = items[i];
        ASSERT_EQ(EntryText(item.EntryName, item.OrdinalOrHint), expected[i]) << "entry " << i;
    }
    EXPECT_EQ(items[1].EntryName.size(), 256u);
}

// Appends descriptor d for each d of `name_at` (the file offset of its
// library's name), whose lookup table holds one entry, its own number as an
// ordinal, and makes them the import directory. Answers the listing expected
// when descriptor d names library `library[d]`: each library, spelt as given
// first, with its descriptors' numbers.
Lines PutNumberedDescriptors(std::vector<std::uint8_t>& bytes,
                             const std::vector<std::uint32_t>& name_at,
                             const std::vector<std::string>& library) {
    const auto count = static_cast<std::uint32_t>(name_at.size());
    const auto tables = static_cast<std::uint32_t>(bytes.size() + 3) & ~3u;
    const auto descriptors = tables + 8 * count;
    std::map<std::string, std::string> expected;
    for (std::uint32_t d = 0; d < count; ++d) {
        fixture::Put32(bytes, tables + 8 * d, 0x80000000u | d);
        fixture::Put32(bytes, tables + 8 * d + 4, 0);
        fixture::Put32(bytes, descriptors + 20 * d, tables + 8 * d + fixture::kDelta);
        fixture::Put32(bytes, descriptors + 20 * d + 12, name_at[d] + fixture::kDelta);
        std::string& line = expected[library[d]];
        if (line.empty()) line = library[d] + ":";
        line += " #" + std::to_string(d);
    }
    fixture::Put32(bytes, descriptors + 20 * count + 12, 0);
    fixture::Put32(bytes, fixture::kOptionalHeaderOffset + 104, descriptors + fixture::kDelta);
    Lines want;
    for (const auto& [name, line] : expected) want.push_back(line);
    return want;
}

TEST(ImportBomb, InterleavedDescriptorsGroupByLibraryInWalkOrder) {
    // 3000 descriptors naming three libraries in turn, one of them in two
    // letter cases; each descriptor's table holds one entry, its own number.
    // A library's entries come together, in descriptor order.
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}}}).Build();
    const auto text = static_cast<std::uint32_t>(bytes.size());
    fixture::PutText(bytes, text, std::string("xA.dll\0xa.DLL\0xB.dll\0c.dll\0", 27));
    const std::uint32_t names[] = {text + 1, text + 8, text + 15, text + 21};
    const char* spelt[] = {"A.dll", "A.dll", "B.dll", "c.dll"};
    std::vector<std::uint32_t> name_at;
    std::vector<std::string> library;
    for (std::uint32_t d = 0; d < 3000; ++d) {
        name_at.push_back(names[d % 7 % 4]);
        library.push_back(spelt[d % 7 % 4]);
    }
    const Lines want = PutNumberedDescriptors(bytes, name_at, library);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), want);
}

TEST(ImportBomb, ManyNamesSharingTheirHashedPrefixStayApart) {
    // 2000 descriptors naming 600 names of 40 bytes that differ only in their
    // last three letters, in either case: one hash of their first bytes and
    // length for all. Each library is listed once, spelt as first met, with
    // its entries in descriptor order.
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}}}).Build();
    const std::string stem = "A_stem_of_37_bytes_shared_by_all_the_";
    ASSERT_EQ(stem.size(), 37u);
    constexpr std::uint32_t kNames = 600, kDescriptors = 2000;
    // Each name at text + 41 n, and in capitals at text + 41 (kNames + n).
    const auto text = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::string> spelt;
    for (std::uint32_t n = 0; n < kNames; ++n) {
        std::string name = stem;
        for (std::uint32_t v = n, k = 0; k < 3; ++k, v /= 10) name += static_cast<char>('a' + v % 10);
        spelt.push_back(name);
        fixture::PutText(bytes, text + 41 * n, name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
        fixture::PutText(bytes, text + 41 * (kNames + n), name);
    }
    // Names met again later in capitals: the later spelling is not shown.
    std::vector<std::uint32_t> name_at;
    std::vector<std::string> library;
    for (std::uint32_t d = 0; d < kDescriptors; ++d) {
        const std::uint32_t n = d * 7 % kNames;
        name_at.push_back(text + 41 * (d < kNames ? n : kNames + n));
        library.push_back(spelt[n]);
    }
    const Lines want = PutNumberedDescriptors(bytes, name_at, library);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), want);
}

TEST(Imports, NameRunsToTheEndOfWhatWasRead) {
    // A library name with no zero byte before the end of the file.
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}}}).Build();
    const std::uint32_t name_at = static_cast<std::uint32_t>(bytes.size());
    fixture::PutText(bytes, name_at, "LAST.DLL");
    fixture::Put32(bytes, fixture::kDataRaw + 12, name_at + fixture::kDelta);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), Lines{"LAST.DLL: a/1"});
}

TEST(Imports, RvaBelowTheSectionReadsNothing) {
    // Name RVA 0x10 converts to a negative file offset: an empty name.
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}}}).Build();
    fixture::Put32(bytes, fixture::kDataRaw + 12, 0x10);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), Lines{": a/1"});
}

TEST(Imports, EntryBeforeTheFileReadsNothingEvenFirst) {
    // The first entry's RVA converts to file offset -1: nothing is there, so
    // it reads as ordinal 0, as an entry past the end of the file does; the
    // next entry, named again by the one after it, is read once.
    auto bytes = PEBuilder().Import({"A.dll", {{"a", 1}, {"b", 2}}}).Build();
    const std::uint32_t table = ByteReader(bytes).DWord(fixture::kDataRaw) - fixture::kDelta;
    const std::uint32_t b_entry = ByteReader(bytes).DWord(table + 4);
    fixture::Put32(bytes, table, fixture::kDelta - 1);
    const auto tables = static_cast<std::uint32_t>(bytes.size() + 3) & ~3u;
    const std::uint32_t entries[] = {fixture::kDelta - 1, b_entry, b_entry,
                                     static_cast<std::uint32_t>(tables + 0x100000), 0};
    for (std::uint32_t i = 0; i < std::size(entries); ++i)
        fixture::Put32(bytes, tables + 4 * i, entries[i]);
    fixture::Put32(bytes, fixture::kDataRaw, tables + fixture::kDelta);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), Lines{"A.dll: #0 b/2 b/2 #0"});
}

// ---- Export directory ------------------------------------------------------

struct ExportCase {
    const char* name;
    Exports exports;
    TNumberFormat format;
    Lines lines;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

class ExportTest : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportTest, Lines) {
    const TPEFileInfo info(PEBuilder().Export(GetParam().exports).Build(), GetParam().format);
    EXPECT_EQ(info.ExportLines(), GetParam().lines);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ExportTest, ::testing::Values(
    ExportCase{"OneName", {0, 1, {0x1000}, {{"Alpha", 0}}}, nfHex,
        {"Alpha\t0000000000000001\t0000000000001000"}},
    ExportCase{"Decimal", {0, 10, {0x1000, 0x2000}, {{"Alpha", 1}}}, nfDecimal,
        {"Alpha\t11\t8192"}},
    ExportCase{"FlagsSetListsNothing", {1, 1, {0x1000}, {{"Alpha", 0}}}, nfHex, {}},
    ExportCase{"FewerNamesThanFunctions", {0, 1, {0x10, 0x20, 0x30, 0x40, 0x50}, {{"a", 0}, {"b", 2}, {"c", 4}}}, nfDecimal,
        {"a\t1\t16", "b\t3\t48", "c\t5\t80"}},
    ExportCase{"OrdinalsOnly", {0, 1, {0x10, 0x20}, {}}, nfDecimal, {}},
    ExportCase{"AddressStaysWithItsName", {0, 1, {0x10, 0x20, 0x30}, {{"c", 0}, {"a", 2}, {"b", 1}}}, nfDecimal,
        {"a\t3\t48", "b\t2\t32", "c\t1\t16"}},
    ExportCase{"SortedIgnoringCase", {0, 1, {0x10, 0x20}, {{"beta", 0}, {"Alpha", 1}}}, nfDecimal,
        {"Alpha\t2\t32", "beta\t1\t16"}},
    ExportCase{"PrefixSortsFirst", {0, 1, {0x10, 0x20}, {{"AlphaB", 0}, {"alpha", 1}}}, nfDecimal,
        {"alpha\t2\t32", "AlphaB\t1\t16"}},
    // NumberOfNames larger than NumberOfFunctions: the smaller count wins.
    ExportCase{"CountIsTheSmaller", {0, 1, {0x10, 0x20}, {{"x", 0}, {"y", 1}}, 1}, nfDecimal,
        {"x\t1\t16"}},
    // Counts negative as signed 32 bits: nothing to list.
    ExportCase{"NegativeCount", {0, 1, {0x10}, {{"x", 0}}, 0x80000000u}, nfDecimal, {}},
    ExportCase{"OrdinalBaseWraps", {0, 0xFFFFFFFF, {0x10, 0x20}, {{"x", 1}}}, nfDecimal, {"x\t0\t32"}}
), ::tarvix::testing::CaseName());
// clang-format on

TEST(Exports, NameWithoutZeroEndsAfter256Bytes) {
    const std::string long_name(300, 'n');
    const TPEFileInfo info(PEBuilder().Export({0, 1, {0x10}, {{long_name, 0}}}).Build(), nfDecimal);
    EXPECT_EQ(info.ExportLines(), Lines{std::string(256, 'n') + "\t1\t16"});
}

// A table that runs past the end of the file fails the whole open.
// What the reader must list for an export named at file offset `at`: the name
// up to its zero byte, at most 256 bytes, or to the end of the file, then the
// ordinal and the address in the 16 hexadecimal digits of nfHex.
std::string ExportLineAt(const std::vector<std::uint8_t>& bytes, std::int64_t at,
                         std::uint32_t ordinal, std::uint32_t address) {
    std::string line;
    for (std::int64_t i = at; i >= 0 && i < std::ssize(bytes) && i < at + 256 && bytes[i] != 0; ++i)
        line += static_cast<char>(bytes[static_cast<std::size_t>(i)]);
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "\t%016X\t%016X", ordinal, address);
    return line + numbers;
}

// Lines in order of their whole text with A-Z folded to a-z, bytes unsigned;
// equal lines keep their order.
void SortFolded(Lines& lines) {
    // std::string compares its bytes as unsigned char.
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string key = lines[i];
        for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        keys.emplace_back(std::move(key), i);
    }
    std::sort(keys.begin(), keys.end());
    Lines sorted;
    sorted.reserve(lines.size());
    for (const auto& key : keys) sorted.push_back(std::move(lines[key.second]));
    lines.swap(sorted);
}

TEST(ExportBomb, NamesIntoOneRunOfTextListInFull) {
    // A name pointer table of 20000 entries, each naming the text one byte
    // further into a 700-byte run than the last: every name is a different
    // stretch of up to 256 bytes of the same run, the last ones cut by its
    // zero. The run mixes letter cases, '_', TAB and bytes below TAB, so the
    // numbers after a name decide between names that are prefixes of others.
    // Names past the end of the file (empty) and repeated pointers come
    // between; 50 ordinal indexes share the addresses.
    constexpr std::uint32_t kFunctions = 50;
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; i < kFunctions; ++i) addresses.push_back(0x1000 + 0x37 * (i % 23));
    fixture::Layout layout;
    auto bytes = PEBuilder().Export({0, 7, addresses, {{"a", 0}}}).Build(&layout);
    const auto run = static_cast<std::uint32_t>(bytes.size());
    const std::string alphabet("aAbB\t_\x01\x08zZ~9", 12);
    for (std::uint32_t i = 0; i < 700; ++i)
        fixture::PutText(bytes, run + i, std::string(1, alphabet[(i * 7 + i / 13) % 12]));
    fixture::PutText(bytes, run + 700, std::string(1, '\0'));
    constexpr std::uint32_t kNames = 20000;
    const auto ordinals = static_cast<std::uint32_t>(bytes.size() + 3) & ~3u;
    const std::uint32_t names = ordinals + 2 * kNames;
    std::vector<std::int64_t> name_at(kNames);
    for (std::uint32_t i = 0; i < kNames; ++i) {
        name_at[i] = run + i % 703;
        if (i % 89 == 0) name_at[i] = run + 5;  // the same name again
        const std::uint32_t rva =
            i % 101 == 0 ? 0x7FFFFFF0u : static_cast<std::uint32_t>(name_at[i]) + fixture::kDelta;
        fixture::Put16(bytes, ordinals + 2 * i, static_cast<std::uint16_t>(i * 31 % kFunctions));
        fixture::Put32(bytes, names + 4 * i, rva);
    }
    const std::uint32_t directory = layout.export_directory_rva - fixture::kDelta;
    fixture::Put32(bytes, directory + 20, kNames + 5);  // the smaller count wins
    fixture::Put32(bytes, directory + 24, kNames);
    fixture::Put32(bytes, directory + 32, names + fixture::kDelta);
    fixture::Put32(bytes, directory + 36, ordinals + fixture::kDelta);

    Lines expected;
    for (std::uint32_t i = 0; i < kNames; ++i) {
        const std::uint32_t index = i * 31 % kFunctions;
        const std::int64_t at = i % 101 == 0 ? -1 : name_at[i];
        expected.push_back(ExportLineAt(bytes, at, index + 7, addresses[index]));
    }
    SortFolded(expected);
    const TPEFileInfo info(bytes, nfHex);
    const Lines lines = info.ExportLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
    EXPECT_EQ(info.ExportCount(), std::size_t{kNames});
    // The longest names are 256 bytes of the run.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.size() == 256 + 34; }));
    // Streaming gives the same lines.
    Lines streamed;
    info.ForEachExportLine([&](std::string_view line) { streamed.emplace_back(line); });
    EXPECT_EQ(streamed, lines);
}

TEST(ExportBomb, MoreNamesThanOneSortRunListInTheOrderOfTheWholeText) {
    // Two million and some names into a run of text where "a" and "A" are
    // most letters, so that many different names share their first 8 bytes
    // and more than one sorted run must be merged; zeros every 29 bytes keep
    // the names short. Each of the 4000 names has its own ordinal index, so
    // the reference sorts the 4000 lines and repeats each as often as named.
    constexpr std::uint32_t kFunctions = 300;
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; i < kFunctions; ++i) addresses.push_back(0x2000 + 0x10 * (i % 17));
    fixture::Layout layout;
    auto bytes = PEBuilder().Export({0, 1, addresses, {{"a", 0}}}).Build(&layout);
    const auto run = static_cast<std::uint32_t>(bytes.size());
    constexpr std::uint32_t kRun = 4000;
    std::string text;
    for (std::uint32_t i = 0; i < kRun; ++i) {
        const std::uint32_t mix = i * 2654435761u >> 24;
        text += i % 29 == 28 ? '\0' : mix < 100 ? 'a' : mix < 200 ? 'A' : "b\t_Z\x01"[mix % 5];
    }
    fixture::PutText(bytes, run, text);
    constexpr std::uint32_t kNames = (1u << 21) + 3000;
    const auto ordinals = static_cast<std::uint32_t>(bytes.size() + 3) & ~3u;
    const std::uint32_t names = ordinals + 2 * kNames;
    bytes.resize(names + 4 * kNames);
    const auto index_of = [](std::uint32_t name) { return name * 7 % kFunctions; };
    std::vector<std::size_t> named(kRun);
    for (std::uint32_t i = 0; i < kNames; ++i) {
        const std::uint32_t name = i * 40503u % kRun;
        ++named[name];
        fixture::Put16(bytes, ordinals + 2 * i, static_cast<std::uint16_t>(index_of(name)));
        fixture::Put32(bytes, names + 4 * i, run + name + fixture::kDelta);
    }
    const std::uint32_t directory = layout.export_directory_rva - fixture::kDelta;
    fixture::Put32(bytes, directory + 20, kNames);
    fixture::Put32(bytes, directory + 24, kNames);
    fixture::Put32(bytes, directory + 32, names + fixture::kDelta);
    fixture::Put32(bytes, directory + 36, ordinals + fixture::kDelta);

    Lines distinct;
    std::map<std::string, std::size_t> repeats;
    for (std::uint32_t name = 0; name < kRun; ++name) {
        const std::string line =
            ExportLineAt(bytes, run + name, index_of(name) + 1, addresses[index_of(name)]);
        if (repeats[line] == 0) distinct.push_back(line);
        repeats[line] += named[name];
    }
    SortFolded(distinct);
    Lines expected;
    for (const auto& line : distinct) expected.insert(expected.end(), repeats[line], line);
    const TPEFileInfo info(bytes, nfHex);
    ASSERT_EQ(info.ExportCount(), std::size_t{kNames});
    ASSERT_EQ(expected.size(), std::size_t{kNames});
    std::size_t at = 0;
    info.ForEachExportLine([&](std::string_view line) {
        if (at < expected.size() && line != expected[at]) {
            ADD_FAILURE() << "line " << at << ": " << line << " instead of " << expected[at];
            at = expected.size();  // one report is enough
        }
        ++at;
    });
    EXPECT_GE(at, expected.size());
}

struct TruncatedExportCase {
    const char* name;
    std::uint32_t fixture::Layout::*table;
    std::uint32_t keep;  // bytes of the table that stay
};

// Test names show the case's name rather than its bytes.
void PrintTo(const TruncatedExportCase& c, std::ostream* os) {
    *os << c.name;
}

class ExportTableCutTest : public ::testing::TestWithParam<TruncatedExportCase> {};

TEST_P(ExportTableCutTest, FailsWithStreamReadError) {
    fixture::Layout layout;
    const Exports exports{0, 1, {0x10, 0x20, 0x30}, {{"a", 0}, {"b", 1}, {"c", 2}}};
    auto bytes = PEBuilder().Export(exports).Build(&layout);
    bytes.resize(layout.*GetParam().table + GetParam().keep);
    try {
        TPEFileInfo info(bytes, nfHex);
        FAIL() << "the open succeeded";
    } catch (const StreamReadError& error) {
        EXPECT_STREQ(error.what(), "Stream read error");
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ExportTableCutTest, ::testing::Values(
    TruncatedExportCase{"OrdinalTableHalfThere", &fixture::Layout::export_ordinals_offset, 3},
    TruncatedExportCase{"NamePointerTableCut", &fixture::Layout::export_names_offset, 10},
    TruncatedExportCase{"AddressTableCut", &fixture::Layout::export_addresses_offset, 10}
), ::tarvix::testing::CaseName());
// clang-format on

TEST(Exports, AddressOfANameBeyondTheFileFails) {
    // Tables intact, but one ordinal index points far past the address table.
    fixture::Layout layout;
    auto bytes = PEBuilder().Export({0, 1, {0x10}, {{"a", 0}}}).Build(&layout);
    fixture::Put16(bytes, layout.export_ordinals_offset, 0xFFFF);
    EXPECT_THROW(TPEFileInfo(bytes, nfHex), StreamReadError);
}

TEST(Exports, AbsurdCountFailsWithoutReservingIt) {
    fixture::Layout layout;
    auto bytes =
        PEBuilder().Export({0, 1, {0x10}, {{"a", 0}}, 0x7FFFFFFF, 0x7FFFFFFF}).Build(&layout);
    EXPECT_THROW(TPEFileInfo(bytes, nfHex), StreamReadError);
}

TEST(Exports, ExportFailureFailsAfterImportsWereRead) {
    fixture::Layout layout;
    auto bytes =
        PEBuilder().Import({"A.dll", {{"a", 1}}}).Export({0, 1, {0x10}, {{"a", 0}}}).Build(&layout);
    bytes.resize(layout.export_ordinals_offset + 1);
    EXPECT_THROW(TPEFileInfo(bytes, nfHex), StreamReadError);
}

// ---- Section lookup on a cut section table ---------------------------------

TEST(Sections, TableCutByTheEndOfTheFileFindsNothingThere) {
    // 60000 sections announced, the file ends inside the second header: the
    // missing bytes count as zero and no directory is found, nothing fails.
    auto bytes = PEBuilder().File16(2, 60000).Opt32(104, 0x5000).Opt32(96, 0x5000).Build();
    bytes.resize(fixture::kSectionTableOffset + 50);
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_TRUE(info.IsPE());
    EXPECT_TRUE(info.ImportLibraries().empty());
    EXPECT_TRUE(info.ExportLines().empty());
}

TEST(Sections, FirstMatchingSectionWins) {
    // A second section covering the same RVAs with another raw pointer is
    // ignored; the first one holds the directory.
    const auto bytes = PEBuilder()
                           .Section(fixture::kDataRva, 0x100000, 0x10)
                           .Import({"A.dll", {{"a", 1}}})
                           .Build();
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_EQ(DescribeImports(info), Lines{"A.dll: a/1"});
}

// ---- Reading from disk -----------------------------------------------------

// A file of `bytes` in a folder of its own.
// ---- Read scope ------------------------------------------------------------

TEST(ReadScope, EachScopeReadsOnlyItsDirectories) {
    fixture::Layout layout;
    const auto intact = PEBuilder()
                            .Import({"KERNEL32.dll", {{"ExitProcess", 7}}})
                            .Export({0, 1, {0x10}, {{"a", 0}}})
                            .Build(&layout);
    auto cut = intact;  // the export name pointer table runs past the end
    cut.resize(layout.export_names_offset + 2);
    const TPEFileInfo full(intact, nfHex);
    struct Case {
        TReadScope scope;
        bool imports;
        bool exports;
    };
    for (const Case c :
         {Case{TReadScope::kEverything, true, true}, Case{TReadScope::kHeaders, false, false},
          Case{TReadScope::kImports, true, false}, Case{TReadScope::kExports, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.scope));
        const TPEFileInfo info(intact, nfHex, {}, c.scope);
        EXPECT_EQ(info.Scope(), c.scope);
        EXPECT_EQ(info.DosHeaderLines(), full.DosHeaderLines());
        EXPECT_EQ(info.FileHeaderLines(), full.FileHeaderLines());
        EXPECT_EQ(info.OptionalHeaderLines(), full.OptionalHeaderLines());
        EXPECT_EQ(info.BaseOfCodeFileOffset(), full.BaseOfCodeFileOffset());
        EXPECT_EQ(info.ImportLibraries().size(), c.imports ? 1u : 0u);
        EXPECT_EQ(info.ExportLines().size(), c.exports ? 1u : 0u);
        if (c.exports) {
            EXPECT_THROW(TPEFileInfo(cut, nfHex, {}, c.scope), StreamReadError);
        } else {
            EXPECT_EQ(TPEFileInfo(cut, nfHex, {}, c.scope).FileHeaderLines(),
                      full.FileHeaderLines());
        }
    }
}

class TempFile {
public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes) {
        tarvix::testing::WriteBytes(Path(), bytes);
    }
    std::string Path() const { return folder_.File("input.bin"); }

private:
    tarvix::testing::TempFolder folder_;
};

TEST(FromFile, SameListsAsFromMemoryAcrossBlockBoundaries) {
    // Tables start just before 64 KiB and end past 128 KiB, so the file's
    // reads straddle the blocks it is read in.
    std::vector<ImportEntry> entries;
    Exports exports;
    for (int i = 0; i < 3000; ++i) {
        entries.push_back({"Function" + std::to_string(i), static_cast<std::uint16_t>(i)});
        exports.addresses.push_back(0x1000 + static_cast<std::uint32_t>(i));
        exports.names.push_back(
            {"Export" + std::to_string(i), static_cast<std::uint16_t>(2999 - i)});
    }
    const auto bytes = PEBuilder()
                           .DataStartsAt(0x10000 - 30)
                           .Import({"A.dll", entries})
                           .Import({"B.dll", {{"b", 1}}})
                           .Export(exports)
                           .Build();
    ASSERT_GT(bytes.size(), 0x20000u);
    const TempFile file(bytes);
    const TPEFileInfo from_file(file.Path(), nfHex);
    const TPEFileInfo from_memory(bytes, nfHex);
    EXPECT_EQ(from_file.FileName(), file.Path());
    EXPECT_EQ(from_file.DosHeaderLines(), from_memory.DosHeaderLines());
    EXPECT_EQ(from_file.FileHeaderLines(), from_memory.FileHeaderLines());
    EXPECT_EQ(from_file.OptionalHeaderLines(), from_memory.OptionalHeaderLines());
    EXPECT_EQ(DescribeImports(from_file), DescribeImports(from_memory));
    EXPECT_EQ(from_file.ExportLines(), from_memory.ExportLines());
    ASSERT_EQ(from_file.ImportLibraries().size(), 2u);
    EXPECT_EQ(from_file.ImportLibraries()[0].Items.size(), 3000u);
    EXPECT_EQ(from_file.ImportLibraries()[0].Items[2999].EntryName, "Function2999");
    EXPECT_EQ(from_file.ExportLines().size(), 3000u);
    EXPECT_EQ(from_file.ExportLines()[0], "Export0\t0000000000000BB8\t0000000000001BB7");
}

TEST(FromFile, LongNamesAcrossBlockBoundariesListAsFromMemory) {
    // Forty library names of 1000 to 1117 bytes, most of them across the
    // file's 4 KiB read blocks, more of them than the reader keeps blocks;
    // looked up in turn, listed as from memory.
    std::vector<ImportDescriptor> libraries;
    for (int i = 0; i < 40; ++i) {
        std::string name(1000 + 3 * static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
        name[static_cast<std::size_t>(i) * 7] = static_cast<char>('A' + i % 26);
        libraries.push_back({name, {{"f", static_cast<std::uint16_t>(i)}}});
    }
    PEBuilder builder;
    for (const auto& library : libraries) builder.Import(library);
    const auto bytes = builder.Build();
    const TempFile file(bytes);
    const TPEFileInfo from_file(file.Path(), nfHex);
    const TPEFileInfo from_memory(bytes, nfHex);
    EXPECT_EQ(DescribeImports(from_file), DescribeImports(from_memory));
    // Names are read up to 1024 bytes: six pairs of names of one letter
    // (i and i + 26, 1024 bytes and longer) are cut alike, so one library each.
    ASSERT_EQ(from_file.ImportLibraries().size(), 34u);
    EXPECT_EQ(from_file.ImportLibraries()[0].LibraryName.size(), 1000u);
    EXPECT_EQ(from_file.ImportLibraries()[1].LibraryName.size(), 1024u);
}

TEST(FromFile, FailureFromDiskCarriesTheMessage) {
    fixture::Layout layout;
    auto bytes = PEBuilder().Export({0, 1, {0x10}, {{"a", 0}}}).Build(&layout);
    bytes.resize(layout.export_ordinals_offset + 1);
    const TempFile file(bytes);
    EXPECT_THROW(TPEFileInfo(file.Path(), nfHex), StreamReadError);
}

}  // namespace
}  // namespace tarvix::pe
