// Whole runs over crafted PE files: the checksum kept valid, the lost
// signature reported, and nothing done when the run changed nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "integer_text.h"
#include "pe_checksum.h"
#include "pe_fixture.h"
#include "run_engine.h"
#include "test_support.h"

namespace tarvix {
namespace {

using pe::fixture::kDataRaw;
using pe::fixture::kOptionalHeaderOffset;
using pe::fixture::PEBuilder;
using pe::fixture::Put32;
using testing::Bytes;
using testing::ReadBytes;
using testing::RecordingReporter;
using testing::TempFolder;
using testing::WriteBytes;

// CheckSum sits 64 bytes into the optional header in both PE32 and PE32+, and takes four bytes.
constexpr std::uint32_t kCheckSumField = kOptionalHeaderOffset + 64;
constexpr std::uint32_t kFWaitAt = kDataRaw + 2;  // after FLD ST(0),ST(0)
// Both texts are compared whole with the engine's log, so a change of wording there has to be made
// here too.
const std::string kSignatureLine =
    "The input was digitally signed; the output's signature is no longer valid.";
const std::string kSignatureWouldBeLostLine =
    "The input is digitally signed; a real run's output would no longer carry a valid signature.";

// What the checksum field holds before the run: the sum that matches the file, that sum plus 2, or
// zero. Only the matching one is expected to be brought up to date.
enum class Stored { kValid, kWrong, kZero };

// One row of the table below. The log and the output the test expects are derived from these
// flags, so a new row needs no expected text of its own.
struct RunCase {
    const char* name;
    Stored stored;
    // The optional header gets a certificate table entry, which is what makes the input count as
    // signed.
    bool certificate_table;
    bool has_fwait;  // the code holds an FWAIT to remove
    // One more byte at the end leaves the last 16-bit word of the checksum half filled.
    bool odd_length;
    // Has a default so that rows for real runs can leave it out.
    TRunEngine::SaveMode mode = TRunEngine::SaveMode::kWriteOutput;
};

// Builds the input for a case. The checksum goes in last, because it covers the other bytes: a
// code byte set after it would turn a kValid case into a wrong one.
Bytes Image(const RunCase& c) {
    PEBuilder builder;
    // In a PE32 optional header the data directories start at 96 and take 8 bytes each, so entry
    // 4, the certificate table, has its offset at 128 and its size at 132.
    if (c.certificate_table) builder.Opt32(128, 0x800).Opt32(132, 0x40);
    Bytes image = builder.Build();
    // Fixes the length at 16 bytes past kDataRaw, an even count from there, so that odd_length
    // alone decides the parity.
    image.resize(kDataRaw + 0x10, 0);
    image[kDataRaw] = 0xD9;  // FLD ST(0),ST(0)
    image[kDataRaw + 1] = 0xC0;
    // FWAIT or NOP, one byte each: cases with and without something to remove have the same
    // layout.
    image[kFWaitAt] = c.has_fwait ? 0x9B : 0x90;
    image[kDataRaw + 3] = 0xC3;
    if (c.odd_length) image.push_back(0x5A);
    const std::uint32_t sum = pe::ComputeChecksum(image, kCheckSumField);
    Put32(image, kCheckSumField,
          c.stored == Stored::kValid   ? sum
          : c.stored == Stored::kWrong ? sum + 2
                                       : 0);
    return image;
}

// The signature and the checksum are independent: SignedAndValid expects both lines,
// SignedWithZeroChecksum only the signature's. NothingChangedNothingDone is signed and valid, yet
// expects neither, since no byte changes.
const RunCase kRunCases[] = {
    {"ValidChecksumIsUpdated", Stored::kValid, false, true, false},
    {"ValidChecksumOddLength", Stored::kValid, false, true, true},
    {"WrongChecksumIsLeftAlone", Stored::kWrong, false, true, false},
    {"ZeroChecksumIsLeftAlone", Stored::kZero, false, true, true},
    {"NothingChangedNothingDone", Stored::kValid, true, false, false},
    {"SignedAndValid", Stored::kValid, true, true, false},
    {"SignedWithZeroChecksum", Stored::kZero, true, true, true},
    {"DryRunSaysWhatARunWouldDo", Stored::kValid, true, true, false, TRunEngine::SaveMode::kDryRun},
};

class ChecksumRunTest : public ::testing::TestWithParam<RunCase> {
protected:
    // The check mode has to be set before ProcessFile; with the candidates kept, no case would
    // have a change to report.
    void Run(const std::string& input, const std::string& output, TRunEngine::SaveMode mode) {
        engine.InputFileName = input;
        engine.OutputFileName = output;
        // The fixture's only section holds data, where the removal check keeps
        // every candidate; these cases are about what a change does to the file.
        engine.CheckMode = RemovalCheckMode::kUnchecked;
        engine.ProcessFile(mode);
    }

    TempFolder folder;
    RecordingReporter reporter;
    TRunEngine engine{reporter};
};

// Builds the expected bytes and log step by step, in the order the engine logs: reading, findings,
// count, signature, checksum, writing, done.
TEST_P(ChecksumRunTest, KeepsTheOutputValid) {
    const RunCase& c = GetParam();
    const Bytes input = Image(c);
    const auto in = folder.File("in.dll"), out = folder.File("out.dll");
    WriteBytes(in, input);
    Run(in, out, c.mode);

    Bytes expected = input;
    // Without an FWAIT this byte is 0x90 already, so the line changes nothing and the output has
    // to equal the input.
    expected[kFWaitAt] = 0x90;
    std::vector<std::string> log = {"Reading input file: " + in};
    // The FLD is in every image, but it is logged only when an FWAIT to remove follows it.
    if (c.has_fwait) log.push_back("Found FLD ST(0),ST(0)");
    log.push_back(c.has_fwait ? "Removed 1 FWAITs." : "Removed 0 FWAITs.");
    // A dry run writes nothing: its lines say what a real run would do.
    const bool dry = c.mode == TRunEngine::SaveMode::kDryRun;
    if (c.has_fwait && c.certificate_table) {
        log.push_back(dry ? kSignatureWouldBeLostLine : kSignatureLine);
    }
    if (c.has_fwait && c.stored == Stored::kValid) {
        // Taken after the NOP is in place, so it is the sum of the changed file, not of the input.
        const std::uint32_t sum = pe::ComputeChecksum(expected, kCheckSumField);
        Put32(expected, kCheckSumField, sum);
        log.push_back(
            (dry ? "A real run would update the PE checksum to " : "Updated the PE checksum to ") +
            HexFieldText(sum) + ".");
    }
    if (c.mode == TRunEngine::SaveMode::kWriteOutput) log.push_back("Writing output file: " + out);
    log.push_back("Done.");

    // The whole log is compared, so a signature or checksum line that should be absent fails the
    // case as well.
    EXPECT_EQ(reporter.log, log);
    EXPECT_TRUE(reporter.errors.empty());
    if (c.mode == TRunEngine::SaveMode::kDryRun) {
        EXPECT_FALSE(std::filesystem::exists(out));
        return;
    }
    const Bytes output = ReadBytes(out);
    EXPECT_EQ(output, expected);
    // Wrong and zero checksums need no check here: the comparison above already shows that the
    // field kept its old value.
    if (c.stored == Stored::kValid) {
        EXPECT_TRUE(pe::HasValidChecksum(output, pe::LocateChecksumFields(output)));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ChecksumRunTest, ::testing::ValuesIn(kRunCases),
                         ::tarvix::testing::CaseName());

// The CheckSum field lies past the end of the file: the FWAIT in the DOS stub
// is removed, and no checksum is computed or written.
TEST(ChecksumRunTruncatedTest, NoFieldNoChecksum) {
    Bytes input = PEBuilder().Build();
    // Leaves two of the field's four bytes, so the field cannot be read or written whole.
    input.resize(kCheckSumField + 2);
    // The DOS header is 0x40 bytes long, so these are the first bytes after it. This test does not
    // go through Run above, and the removal check stays at its default mode.
    input[0x40] = 0xD9;
    input[0x41] = 0xC0;
    input[0x42] = 0x9B;
    TempFolder folder;
    RecordingReporter reporter;
    TRunEngine engine{reporter};
    engine.InputFileName = folder.File("in.dll");
    engine.OutputFileName = folder.File("out.dll");
    WriteBytes(engine.InputFileName, input);
    engine.ProcessFile();

    Bytes expected = input;
    expected[0x42] = 0x90;
    EXPECT_EQ(ReadBytes(engine.OutputFileName), expected);
    // No checksum line stands between the count and the writing.
    EXPECT_EQ(reporter.log,
              (std::vector<std::string>{"Reading input file: " + engine.InputFileName,
                                        "Found FLD ST(0),ST(0)", "Removed 1 FWAITs.",
                                        "Writing output file: " + engine.OutputFileName, "Done."}));
}

}  // namespace
}  // namespace tarvix
