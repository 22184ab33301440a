/*
 * Checks PrintListing from the outside: each test writes a crafted image to disk, lists it, and
 * compares the status, the output and the error text. The fixture's Write makes the file, and
 * Print runs the listing over two temporary streams and collects what each received. Every image a
 * test writes goes to the same path, so a later Write replaces the earlier file.
 */
#include "header_listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pe_fixture.h"
#include "temp_folder.h"

namespace tarvix::cli {
namespace {

using pe::fixture::PEBuilder;

// What PrintListing wrote to `out` and `err`, and its answer.
struct Printed {
    int status;
    std::string out;
    std::string err;
};

// Rewinds first, because the writes left the position at the end. Closing a tmpfile also deletes
// it, so a stream can be passed here only once.
std::string Contents(std::FILE* file) {
    std::string text;
    std::rewind(file);
    // The int keeps EOF distinct from a byte 0xFF, which a char could confuse with it.
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

Printed Print(const std::string& path, Listing what, bool decimal) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = PrintListing(path, what, decimal, out, err);
    return {status, Contents(out), Contents(err)};
}

class ListingTest : public ::testing::Test {
protected:
    // Overwrites the previous image of the same test, so anything needed from the old one must be
    // printed before the next call.
    std::string Write(const std::vector<std::uint8_t>& bytes) {
        const std::string path = folder_.File("input.bin");
        tarvix::testing::WriteBytes(path, bytes);
        return path;
    }

private:
    tarvix::testing::TempFolder folder_;
};

// user32.dll is added first but listed last, which shows the sorting. An entry by ordinal has an
// empty name, hence the two tabs before its number. The decimal listing repeats the same values:
// 0x0119 is 281 and 0x01E5 is 485.
TEST_F(ListingTest, ImportsLibraryThenItsEntries) {
    const std::string path =
        Write(PEBuilder()
                  .Import({"user32.dll", {{"MessageBoxA", 0x01E5}}})
                  .Import({"KERNEL32.dll", {{"ExitProcess", 0x0119}, {"", 16, true}}})
                  .Build());
    const Printed hex = Print(path, Listing::kImports, false);
    EXPECT_EQ(hex.status, 0);
    EXPECT_EQ(hex.out,
              "KERNEL32.dll\n"
              "\tExitProcess\t0000000000000119\n"
              "\t\t0000000000000010\n"
              "user32.dll\n"
              "\tMessageBoxA\t00000000000001E5\n");
    EXPECT_EQ(Print(path, Listing::kImports, true).out,
              "KERNEL32.dll\n\tExitProcess\t281\n\t\t16\nuser32.dll\n\tMessageBoxA\t485\n");
}

// The number after a name is the ordinal base plus the name's index: beta has index 1, so 1 + 1 =
// 2, and its address is entry 1, 0x2000 = 8192.
TEST_F(ListingTest, ExportsAsTheyAre) {
    const std::string path =
        Write(PEBuilder().Export({0, 1, {0x1000, 0x2000}, {{"beta", 1}, {"Alpha", 0}}}).Build());
    EXPECT_EQ(Print(path, Listing::kExports, true).out, "Alpha\t1\t4096\nbeta\t2\t8192\n");
}

TEST_F(ListingTest, HeadersAreFileThenOptionalHeaderLines) {
    const Printed printed = Print(Write(PEBuilder().Build()), Listing::kHeaders, false);
    EXPECT_TRUE(
        printed.out.starts_with("Machine\tIntel 80386\nNumber of sections\t0000000000000001\n"));
    // The search text spans the last file header line and the first optional header line, so it
    // also proves that nothing is printed between them.
    EXPECT_NE(printed.out.find("Characteristics\t0000000000002102\nMagic\t000000000000010B\n"),
              std::string::npos);
    EXPECT_TRUE(printed.out.ends_with("Number of entries in data directory\t0000000000000010\n"));
}

TEST_F(ListingTest, NotPeListsOnlyThatAndItsDosHeader) {
    // The first word, "MZ", reads as little-endian 0x5A4D = 23117. The text is 17 bytes long, so
    // it ends well inside a DOS header.
    const std::string text = "MZ just some text";  // " j" is 0x6A20 = 27168
    const std::string path = Write({text.begin(), text.end()});
    EXPECT_EQ(Print(path, Listing::kHeaders, false).out, "Not a PE File\n");
    EXPECT_EQ(Print(path, Listing::kImports, false).out, "");
    const Printed dos = Print(path, Listing::kDos, true);
    EXPECT_TRUE(dos.out.starts_with("Magic number\t23117\nBytes on last page of file\t27168\n"));
}

TEST_F(ListingTest, HeaderListingsReadNeitherDirectory) {
    // The same headers over intact directories, and over an export table cut
    // short and an import directory of garbage: the header listings do not
    // read the directories, so they neither fail nor change.
    pe::fixture::Layout layout;
    const auto intact = PEBuilder()
                            .Import({"KERNEL32.dll", {{"ExitProcess", 7}}})
                            .Export({0, 1, {0x10}, {{"a", 0}}})
                            .Build(&layout);
    auto damaged = intact;
    // Keeps two bytes of the first four-byte name pointer, so reading the table must fail.
    damaged.resize(layout.export_names_offset + 2);
    const std::uint32_t exports_at = layout.export_directory_rva - pe::fixture::kDelta;
    // XOR with a nonzero value changes every byte it touches, so none of the import data before
    // the export directory survives.
    for (std::uint32_t at = pe::fixture::kDataRaw; at < exports_at; ++at) damaged[at] ^= 0xA5;
    const std::string intact_path = Write(intact);
    // Both reference listings are taken now, since writing the damaged image replaces this file.
    const Printed headers = Print(intact_path, Listing::kHeaders, false);
    const Printed dos = Print(intact_path, Listing::kDos, true);
    const std::string damaged_path = Write(damaged);
    // Shows that the damage does stop a listing that reads the exports; otherwise the successes
    // below would prove nothing.
    EXPECT_EQ(Print(damaged_path, Listing::kExports, false).err, "Stream read error\n");
    for (const auto& [what, expected] :
         {std::pair{Listing::kHeaders, headers}, {Listing::kDos, dos}}) {
        // Each listing uses the number format of its reference: decimal for the DOS header,
        // hexadecimal for the others.
        const Printed printed = Print(damaged_path, what, what == Listing::kDos);
        EXPECT_EQ(printed.status, 0);
        EXPECT_EQ(printed.out, expected.out);
        EXPECT_EQ(printed.err, "");
    }
}

TEST_F(ListingTest, FailurePrintsTheMessageAndNothingElse) {
    pe::fixture::Layout layout;
    auto bytes = PEBuilder().Export({0, 1, {0x10}, {{"a", 0}}}).Build(&layout);
    bytes.resize(layout.export_names_offset + 2);
    const Printed cut = Print(Write(bytes), Listing::kExports, false);
    EXPECT_EQ(cut.status, 1);
    // The empty output means that no partial listing is printed before the failure is found.
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "Stream read error\n");

    const Printed missing = Print("/nonexistent-folder/x.dll", Listing::kDos, false);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Cannot open file /nonexistent-folder/x.dll\n");
}

}  // namespace
}  // namespace tarvix::cli
