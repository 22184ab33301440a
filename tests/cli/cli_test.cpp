// tarvix-cli run in-process: what it prints where, and its exit status.
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "cli_runner.h"
#include "test_support.h"

namespace tarvix::cli {
namespace {

using tarvix::testing::Bytes;
using tarvix::testing::ReadBytes;
using tarvix::testing::TempFolder;
using tarvix::testing::WriteBytes;

using testing::RunWith;

// Runs the command line in-process through RunWith and checks its status, its two captured streams
// and the files it leaves. The fixture writes a ten-byte program to an input path and only names
// an output path, so a test can tell from the output's existence whether a save took place. Runs
// that work end with status 0, failed loads, saves and listings with 1, and rejected arguments
// with 2 plus the usage text. The parameterized suites build on the same fixture, so their cases
// can refer to its paths.
const Bytes kProgram = {0xD9, 0xC0, 0x9B, 0x8B, 0xC0, 0xDD, 0x5D, 0xF8, 0x9B, 0x9B};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { WriteBytes(in, kProgram); }
    // Must stay ahead of the two paths: members are initialized in order of declaration, and both
    // initializers call into the folder.
    TempFolder folder;
    const std::string in = folder.File("in.bin");
    const std::string out = folder.File("out.bin");
};

TEST_F(CliTest, RunPrintsTheLogAndWritesTheOutput) {
    const auto result = RunWith({in, out});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Reading input file: " + in +
                              "\nFound FLD ST(0),ST(0)\nFound FSTP [EBP-8]\nRemoved 2 FWAITs.\n"
                              "Writing output file: " +
                              out + "\nDone.\n");
    EXPECT_EQ(result.err, "");
    // The FWAITs at offsets 2 and 8 each follow an x87 instruction and become 90. The one at
    // offset 9 follows only another FWAIT, so it stays.
    EXPECT_EQ(ReadBytes(out), (Bytes{0xD9, 0xC0, 0x90, 0x8B, 0xC0, 0xDD, 0x5D, 0xF8, 0x90, 0x9B}));
}

TEST_F(CliTest, RangeOptionsUseTheFieldGrammar) {
    // Both values are hexadecimal, one for each prefix. The scan tests start + 1 to start + length
    // + 1, here offsets 5 to 8, so the FWAIT at 2 survives and the one at 8 goes.
    const auto result = RunWith({"--start", "$4", "--length", "0x3", in, out});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ReadBytes(out), (Bytes{0xD9, 0xC0, 0x9B, 0x8B, 0xC0, 0xDD, 0x5D, 0xF8, 0x90, 0x9B}));
}

TEST_F(CliTest, DryRunWritesNothing) {
    const auto result = RunWith({"--dry-run", in, out});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("Writing output file"), std::string::npos);
    // Matching the two lines as one string also shows that nothing is logged between the count and
    // the end.
    EXPECT_NE(result.out.find("Removed 2 FWAITs.\nDone.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(CliTest, LoadFailureGoesToStandardErrorWithStatusOne) {
    const std::string missing = folder.File("missing.exe");
    // With a range of its own: the default range would read the file first.
    const auto result = RunWith({"--start", "0", "--length", "0", missing, out});
    EXPECT_EQ(result.status, 1);
    // The log stops after its first line: unlike a failed save, a failed load prints no "Done."
    EXPECT_EQ(result.out, "Reading input file: " + missing + "\n");
    EXPECT_EQ(result.err, "Cannot load " + missing + "!\nNo such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(CliTest, SaveFailureStillEndsTheLogWithDone) {
    // The parent folders do not exist, so the load and the scan succeed and only the save can
    // fail.
    const std::string bad = folder.File("no/folder/out.exe");
    const auto result = RunWith({in, bad});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Cannot save " + bad + "!\nNo such file or directory\n");
    EXPECT_TRUE(result.out.ends_with("Writing output file: " + bad + "\nDone.\n"));
}

// Every listing: a folder is no file to open.
class CliFolderListingTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CliFolderListingTest, CannotOpenAFolder) {
    const std::string path = folder.Path().string();
    const auto result = RunWith({GetParam(), path});
    EXPECT_EQ(result.status, 1);
    // A listing that fails leaves standard output empty, so a program reading it gets no partial
    // text.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Cannot open file " + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(Listings, CliFolderListingTest,
                         ::testing::Values("--headers", "--dos", "--imports", "--exports"),
                         ::tarvix::testing::CaseName());

struct UsageCase {
    // "IN" and "OUT" stand for the fixture's paths, which do not exist yet when the cases are
    // built; the test body swaps them in.
    std::vector<std::string> args;
    const char* message;  // expected in standard error
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const auto& arg : c.args) *os << arg << ' ';
}

class CliUsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

// Arguments are judged before any work, so there is no log and no output file. Syntax is judged
// ahead of range: 4294967295 is "out of range", but 4294967295x is "not an integer".
TEST_P(CliUsageTest, RejectsWithStatusTwo) {
    // A copy, because the parameter is const and the placeholders are replaced in place.
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
        if (arg == "IN") arg = in;
        if (arg == "OUT") arg = out;
    }
    const auto result = RunWith(args);
    EXPECT_EQ(result.status, 2);
    // A substring search, since the usage text is in the same stream.
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Usage: tarvix-cli"), std::string::npos);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, CliUsageTest, ::testing::Values(
    UsageCase{{}, "expected INPUT and OUTPUT"},
    UsageCase{{"IN"}, "expected INPUT and OUTPUT"},
    UsageCase{{"IN", "OUT", "extra"}, "expected INPUT and OUTPUT"},
    UsageCase{{"--start", "12a", "IN", "OUT"}, "--start: not an integer: '12a'"},
    UsageCase{{"--length", "$100000000", "IN", "OUT"}, "--length: out of range: '$100000000'"},
    UsageCase{{"--start", "4294967295", "IN", "OUT"}, "--start: out of range: '4294967295'"},
    UsageCase{{"--start", "-2147483649", "IN", "OUT"}, "--start: out of range: '-2147483649'"},
    UsageCase{{"--start", "4294967295x", "IN", "OUT"}, "--start: not an integer: '4294967295x'"},
    UsageCase{{"--length", "", "IN", "OUT"}, "--length: not an integer"},
    UsageCase{{"IN", "OUT", "--start"}, "--start needs a value"},
    UsageCase{{"--frobnicate", "IN", "OUT"}, "unknown option '--frobnicate'"},
    UsageCase{{"--output-dir", "OUT", "--in-place", "IN"}, "choose one of --output-dir, --in-place"},
    UsageCase{{"--output-dir", "OUT"}, "expected at least one PATH"},
    UsageCase{{"--in-place"}, "expected at least one PATH"},
    UsageCase{{"--backup-suffix", ".bak", "--output-dir", "OUT", "IN"}, "--backup-suffix goes with --in-place"},
    UsageCase{{"--in-place", "--backup-suffix", "", "IN"}, "--backup-suffix: not a name ending: ''"},
    UsageCase{{"--in-place", "--backup-suffix", "a/b", "IN"}, "--backup-suffix: not a name ending: 'a/b'"},
    UsageCase{{"--jobs", "0", "--in-place", "IN"}, "--jobs: not between 1 and 128: '0'"},
    UsageCase{{"--jobs", "x", "--in-place", "IN"}, "--jobs: not an integer: 'x'"},
    UsageCase{{"--recursive", "IN", "OUT"}, "--recursive, --jobs and --backup-suffix go with --output-dir or --in-place"},
    UsageCase{{"--jobs", "2", "IN", "OUT"}, "--recursive, --jobs and --backup-suffix go with --output-dir or --in-place"},
    UsageCase{{"--exports", "--report", "r.json", "IN"}, "go with a run, not a listing"}), ::tarvix::testing::CaseName());
// clang-format on

TEST(Cli, HelpAndVersionGoToStandardOutput) {
    const auto help = RunWith({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: tarvix-cli"));
    const auto version = RunWith({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the prefix is compared, so a new version number does not break the test.
    EXPECT_TRUE(version.out.starts_with("tarvix-cli "));
}

}  // namespace
}  // namespace tarvix::cli
