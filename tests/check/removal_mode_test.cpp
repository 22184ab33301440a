// The run's log and changes in each removal check mode, on a crafted PE image
// holding one false candidate, one FWAIT on reached code, one FWAIT in code
// nothing reaches and one in code only an address in .data leads to.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "check_image.h"
#include "pe_fixture.h"
#include "run_engine.h"
#include "temp_folder.h"
#include "test_support.h"

namespace tarvix {
namespace {

using check::fixture::TextFileOffset;
using testing::ReadBytes;
using testing::RecordingReporter;
using testing::TempFolder;
using testing::WriteBytes;

// Builds one small PE image, runs the engine on it in each check mode, and compares the whole log
// and the changed bytes with what the case lists. Image puts four 9B bytes after bytes that read
// as x87 instructions, and the modes differ in which of them they keep. A ModeCase says which mode
// to use and whether the image keeps its signature, and holds the expected results. LogsAndRemoves
// writes the image to a temporary folder, runs ProcessFile and compares output with input byte by
// byte.
struct ModeCase {
    const char* name;
    RemovalCheckMode mode;
    bool pe;
    std::vector<std::string> log;       // between the reading and "Done."
    std::vector<std::int64_t> removed;  // file offsets of the changed bytes
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is printed by its
// name and not as a dump of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

// The 9B bytes lie at text offsets 3, 7, 0x45 and 0x65. The one at 3 is the middle byte of SETNP
// AL (0F 9B C0), but the D8 0F before it also reads as FMUL [EDI], which makes it the false
// candidate.
std::vector<std::uint8_t> Image(bool pe) {
    check::fixture::CheckImage image;
    // FSTP ST(0); SETNP AL; FLD [EAX]; FWAIT; RET, and an unreached function.
    image.text = {0xDD, 0xD8, 0x0F, 0x9B, 0xC0, 0xD9, 0x00, 0x9B, 0xC3};
    // The RET at offset 8 ends the first function, so execution never runs through this INT3
    // filler into the function at 0x40.
    image.text.resize(0x40, 0xCC);
    // PUSH EBP; MOV EBP, ESP; FLD [EAX]; FWAIT; POP EBP; RET. The FWAIT is at index 5, which gives
    // 0x45 and 0x65 for the two copies.
    const std::vector<std::uint8_t> unreached = {0x55, 0x8B, 0xEC, 0xD9, 0x00, 0x9B, 0x5D, 0xC3};
    image.text.insert(image.text.end(), unreached.begin(), unreached.end());
    // The same at 0x60, whose address (without a relocation) .data holds.
    image.text.resize(0x60, 0xCC);
    image.text.insert(image.text.end(), unreached.begin(), unreached.end());
    const std::uint32_t address = check::fixture::TextAddress(0x60);
    image.data = pe::fixture::LittleEndian(address, 4);
    auto bytes = check::fixture::Build(image);
    // Spoils the MZ signature and nothing else, so the candidates keep the file offsets they have
    // in the PE cases.
    if (!pe) bytes[0] = 'X';
    return bytes;
}

const std::string kSetnpKept =
    "Kept FWAIT at $00000203 after FMUL [EDI]: part of SETNP AL at $00000202";

class RemovalModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RemovalModeTest, LogsAndRemoves) {
    const ModeCase& c = GetParam();
    TempFolder folder;
    const std::vector<std::uint8_t> input = Image(c.pe);
    WriteBytes(folder.File("in.exe"), input);
    RecordingReporter reporter;
    TRunEngine engine(reporter);
    engine.InputFileName = folder.File("in.exe");
    engine.OutputFileName = folder.File("out.exe");
    engine.CheckMode = c.mode;
    engine.ProcessFile();

    std::vector<std::string> expected = {"Reading input file: " + engine.InputFileName};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    expected.push_back("Writing output file: " + engine.OutputFileName);
    expected.push_back("Done.");
    EXPECT_EQ(reporter.log, expected);

    const std::vector<std::uint8_t> output = ReadBytes(engine.OutputFileName);
    // Removal overwrites bytes and never shortens the file. A mismatch has to stop the test here,
    // since the loop below indexes output by the input's size.
    ASSERT_EQ(output.size(), input.size());
    std::vector<std::int64_t> changed;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] != output[i]) {
            // 0x90 is the one-byte NOP, so the instructions around a removed FWAIT stay where they
            // were.
            EXPECT_EQ(output[i], 0x90);
            changed.push_back(static_cast<std::int64_t>(i));
        }
    }
    EXPECT_EQ(changed, c.removed);
}

const std::string kUnreachedKept =
    "Kept FWAIT at $00000245 after FLD [EAX]: not in the code reached from the file's entry "
    "points";

// Default removes the FWAITs at 7 and 0x65, Strict only the one at 7, and Unchecked all four
// candidates, even the byte inside SETNP. The last case asks for Strict but expects the Unchecked
// result, because without a PE header there are no entry points to follow.
INSTANTIATE_TEST_SUITE_P(
    Modes, RemovalModeTest,
    ::testing::Values(
        ModeCase{
            "Default",
            RemovalCheckMode::kDefault,
            true,
            {kSetnpKept, "Found FLD [EAX]", kUnreachedKept, "Found FLD [EAX]", "Removed 2 FWAITs.",
             "Kept 1 candidate that is not an FWAIT: 1 part of another instruction.",
             "Kept 1 candidate that could not be confirmed as an FWAIT: 1 not reached from the "
             "file's entry points."},
            {TextFileOffset(7), TextFileOffset(0x65)}},
        ModeCase{"Strict",
                 RemovalCheckMode::kStrict,
                 true,
                 {kSetnpKept, "Found FLD [EAX]", kUnreachedKept,
                  "Kept FWAIT at $00000265 after FLD [EAX]: in code reached only from an address "
                  "found by scanning the file",
                  "Removed 1 FWAITs.",
                  "Kept 1 candidate that is not an FWAIT: 1 part of another instruction.",
                  "Kept 2 candidates that could not be confirmed as FWAITs: 1 not reached from the "
                  "file's entry points, 1 reached only from an address found by scanning."},
                 {TextFileOffset(7)}},
        ModeCase{
            "Unchecked",
            RemovalCheckMode::kUnchecked,
            true,
            {"Found FMUL [EDI]", "Found FLD [EAX]", "Found FLD [EAX]", "Found FLD [EAX]",
             "Removed 4 FWAITs."},
            {TextFileOffset(3), TextFileOffset(7), TextFileOffset(0x45), TextFileOffset(0x65)}},
        ModeCase{
            "NotPEGetsThePlainRule",
            RemovalCheckMode::kStrict,
            false,
            {"Found FMUL [EDI]", "Found FLD [EAX]", "Found FLD [EAX]", "Found FLD [EAX]",
             "Removed 4 FWAITs."},
            {TextFileOffset(3), TextFileOffset(7), TextFileOffset(0x45), TextFileOffset(0x65)}}),
    ::tarvix::testing::CaseName());

}  // namespace
}  // namespace tarvix
