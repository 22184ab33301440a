// tarvix-cli on PE files: the default scan range and the header listings.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "cli.h"
#include "cli_runner.h"
#include "pe_fixture.h"
#include "test_support.h"

namespace tarvix::cli {
namespace {

using tarvix::testing::Bytes;
using tarvix::testing::ReadBytes;
using tarvix::testing::TempFolder;
using tarvix::testing::WriteBytes;
namespace fixture = tarvix::pe::fixture;

using testing::RunWith;

constexpr std::uint32_t kCodeOffset =
    fixture::kDataRaw;  // where BaseOfCode 0x1000 lies in the file
constexpr std::uint32_t kSizeOfCode = 0x20;
const Bytes kX87AndFWait = {0xD9, 0xC0, 0x9B};

// A PE file whose code starts at RVA 0x1000, stored at file offset 0x400, with
// an x87 instruction and FWAIT at the start of the code, one past its end, and
// one at file offset 0x1000, where BaseOfCode would point if taken as an offset.
Bytes ProgramWithCodeAndData() {
    Bytes bytes = fixture::PEBuilder().Opt32(20, 0x1000).Opt32(4, kSizeOfCode).Build();
    bytes.resize(0x1100);
    for (std::uint32_t at : {kCodeOffset, kCodeOffset + 0x100, 0x1000u}) {
        std::copy(kX87AndFWait.begin(), kX87AndFWait.end(), bytes.begin() + at);
    }
    return bytes;
}

class CliPeTest : public ::testing::Test {
protected:
    TempFolder folder;
    const std::string in = folder.File("in.exe");
    const std::string out = folder.File("out.exe");
};

// The range tests use the plain rule: the fixture's only section holds data,
// where the removal check keeps every candidate.
TEST_F(CliPeTest, DefaultRangeIsTheCodeAtItsFileOffset) {
    const Bytes input = ProgramWithCodeAndData();
    WriteBytes(in, input);
    const auto result = RunWith({"--unchecked", in, out});
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes expected = input;
    expected[kCodeOffset + 2] = 0x90;  // only the FWAIT inside the code
    EXPECT_EQ(ReadBytes(out), expected);
    EXPECT_NE(result.out.find("Removed 1 FWAITs."), std::string::npos);
}

TEST_F(CliPeTest, ExplicitRangeOverridesTheDefault) {
    WriteBytes(in, ProgramWithCodeAndData());
    const auto result = RunWith({"--unchecked", "--start", "0", "--length", "0", in, out});
    EXPECT_NE(result.out.find("Removed 3 FWAITs."), std::string::npos);
}

TEST_F(CliPeTest, OneExplicitBoundKeepsTheOtherDefault) {
    WriteBytes(in, ProgramWithCodeAndData());
    // Just before the code with the default length 0x20: only the first FWAIT.
    EXPECT_NE(RunWith({"--unchecked", "--start", "$3F0", in, out}).out.find("Removed 1 FWAITs."),
              std::string::npos);
    EXPECT_NE(RunWith({"--unchecked", "--start", "$3E0", in, out}).out.find("Removed 0 FWAITs."),
              std::string::npos);
    // From the code with length 0: to the end of the file.
    EXPECT_NE(RunWith({"--unchecked", "--length", "0", in, out}).out.find("Removed 3 FWAITs."),
              std::string::npos);
}

TEST_F(CliPeTest, CheckedRunKeepsCandidatesOutsideExecutableSections) {
    const Bytes input = ProgramWithCodeAndData();
    WriteBytes(in, input);
    for (const char* mode : {"--strict", "--dry-run"}) {
        const auto result = RunWith({mode, in, out});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(
            result.out.find("Kept FWAIT at $00000402 after FLD ST(0),ST(0): not in an executable "
                            "section\nRemoved 0 FWAITs.\nKept 1 candidate that is not "
                            "an FWAIT: 1 not in an executable section.\n"),
            std::string::npos)
            << result.out;
    }
    EXPECT_EQ(ReadBytes(out), input);
}

TEST_F(CliPeTest, CheckModesAreOneChoiceForARun) {
    WriteBytes(in, ProgramWithCodeAndData());
    EXPECT_EQ(RunWith({"--strict", "--unchecked", in, out}).status, 2);
    EXPECT_EQ(RunWith({"--strict", "--strict", in, out}).status, 0);
    EXPECT_EQ(RunWith({"--unchecked", "--headers", in}).status, 2);
}

TEST_F(CliPeTest, NonPEFileIsScannedWhole) {
    Bytes input(0x300, 0);
    input[0] = 'M';
    input[1] = 'Z';
    std::copy(kX87AndFWait.begin(), kX87AndFWait.end(), input.begin() + 0x200);
    WriteBytes(in, input);
    // The candidate lies past every section: the plain rule shows the range.
    EXPECT_NE(RunWith({"--unchecked", in, out}).out.find("Removed 1 FWAITs."), std::string::npos);
}

TEST_F(CliPeTest, HeadersListTheFileThenTheOptionalHeader) {
    WriteBytes(in, ProgramWithCodeAndData());
    const auto hex = RunWith({"--headers", in});
    EXPECT_EQ(hex.status, 0);
    EXPECT_TRUE(
        hex.out.starts_with("Machine\tIntel 80386\nNumber of sections\t0000000000000001\n"));
    EXPECT_NE(hex.out.find("Characteristics\t0000000000002102\nMagic\t000000000000010B\n"),
              std::string::npos);
    EXPECT_NE(hex.out.find("Base of code\t0000000000001000\n"), std::string::npos);
    EXPECT_TRUE(hex.out.ends_with("Number of entries in data directory\t0000000000000010\n"));
    const auto decimal = RunWith({"--decimal", "--headers", in});
    EXPECT_NE(decimal.out.find("Base of code\t4096\n"), std::string::npos);
}

TEST_F(CliPeTest, ListingsOfAFileThatIsNotPE) {
    WriteBytes(in, {'M', 'Z'});
    EXPECT_EQ(RunWith({"--headers", in}).out, "Not a PE File\n");
    const auto dos = RunWith({"--dos", in});
    EXPECT_TRUE(dos.out.starts_with("Magic number\t0000000000005A4D\n"));
    EXPECT_EQ(RunWith({"--imports", in}).out, "");
    EXPECT_EQ(RunWith({"--exports", in}).out, "");
}

TEST_F(CliPeTest, ImportsAndExports) {
    fixture::Exports exports;
    exports.addresses = {0x1000, 0x2000};
    exports.names = {{"beta", 0}, {"Alpha", 1}};
    WriteBytes(in, fixture::PEBuilder()
                       .Import({"KERNEL32.dll", {{"ExitProcess", 7}, {"", 16, true}}})
                       .Export(exports)
                       .Build());
    EXPECT_EQ(RunWith({"--imports", in}).out,
              "KERNEL32.dll\n\tExitProcess\t0000000000000007\n\t\t0000000000000010\n");
    EXPECT_EQ(RunWith({"--exports", "--decimal", in}).out, "Alpha\t2\t8192\nbeta\t1\t4096\n");
}

TEST_F(CliPeTest, ReaderFailureGoesToStandardError) {
    const std::string missing = folder.File("missing.exe");
    const auto result = RunWith({"--headers", missing});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Cannot open file " + missing + "\n");
}

TEST_F(CliPeTest, DefaultRangeNeedsNeitherDirectory) {
    // An export table that runs past the end of the file fails the full
    // reader, and so would an allocation too large for the memory left; the
    // default range needs only the headers and the section table, so the run
    // scans the code alone, as it would over intact directories.
    Bytes input = ProgramWithCodeAndData();
    constexpr std::uint32_t kExportAt = 0x800;        // RVA 0x1400
    fixture::Put32(input, kExportAt + 20, 0x100000);  // NumberOfFunctions
    fixture::Put32(input, kExportAt + 24, 0x100000);  // NumberOfNames
    fixture::Put32(input, kExportAt + 32, 0x1500);    // AddressOfNames
    fixture::Put32(input, fixture::kOptionalHeaderOffset + 96, kExportAt + fixture::kDelta);
    WriteBytes(in, input);
    ASSERT_EQ(RunWith({"--exports", in}).err, "Stream read error\n");
    const auto result = RunWith({"--unchecked", in, out});
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes expected = input;
    expected[kCodeOffset + 2] = 0x90;
    EXPECT_EQ(ReadBytes(out), expected);
}

TEST_F(CliPeTest, DefaultRangeThatCannotBeReadEndsTheRun) {
    // No silent fall-back to the whole file: the reader's message, status 1,
    // and neither log nor output. An explicit range needs no reader.
    const std::string missing = folder.File("missing.exe");
    const auto result = RunWith({missing, out});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Cannot open file " + missing + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    for (const auto& one_default : {std::vector<std::string>{"--start", "0", missing, out},
                                    std::vector<std::string>{"--length", "0", missing, out}}) {
        EXPECT_EQ(RunWith(one_default).err, "Cannot open file " + missing + "\n");
    }
}

struct UsageCase {
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const auto& arg : c.args) *os << arg << ' ';
}

class CliListingUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliListingUsageTest, RejectsWithStatusTwo) {
    const auto result = RunWith(GetParam().args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, CliListingUsageTest, ::testing::Values(
    UsageCase{{"--headers"}, "expected one INPUT to list"},
    UsageCase{{"--headers", "a", "b"}, "expected one INPUT to list"},
    UsageCase{{"--headers", "--imports", "a"}, "choose one of"},
    UsageCase{{"--headers", "--start", "1", "a"}, "go with a run"},
    UsageCase{{"--exports", "--dry-run", "a"}, "go with a run"},
    UsageCase{{"--decimal", "a", "b"}, "--decimal goes with a listing"}), ::tarvix::testing::CaseName());
// clang-format on

}  // namespace
}  // namespace tarvix::cli
