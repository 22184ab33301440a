// Whole runs over PE images whose candidates the check judges, so that the
// save begins before the check and ends after it: the output is the image
// the run ends with, checksum included, and a failed save shows the same
// log, error and reason as a run that saves after the check.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "check_image.h"
#include "code_image.h"
#include "pe_checksum.h"
#include "pe_fixture.h"
#include "run_engine.h"
#include "test_support.h"

namespace tarvix {
namespace {

using testing::Bytes;
using testing::ReadBytes;
using testing::RecordingReporter;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Reached code with two FWAITs to remove, and a valid checksum the run
// updates; `with_fwaits` false leaves nothing to change. Data after the
// sections makes the file large enough for its save to begin early.
Bytes Image(bool with_fwaits) {
    check::fixture::CheckImage image;
    // FLD [EAX]; FWAIT; FSTP ST(0); FWAIT; RET
    image.text = {0xD9, 0x00, 0x9B, 0xDD, 0xD8, 0x9B, 0xC3};
    if (!with_fwaits) image.text[2] = image.text[5] = 0x90;
    Bytes bytes = check::fixture::Build(image);
    bytes.resize(bytes.size() + (std::size_t{1} << 20), 0x5A);
    const auto fields = pe::LocateChecksumFields(bytes);
    EXPECT_TRUE(fields.checksum_offset.has_value());
    const auto at = static_cast<std::uint32_t>(*fields.checksum_offset);
    pe::fixture::Put32(bytes, at, pe::ComputeChecksum(bytes, at));
    return bytes;
}

class EarlySaveRunTest : public ::testing::Test {
protected:
    void Run(const std::string& output, TRunEngine::SaveMode mode) {
        reporter = RecordingReporter();
        engine.InputFileName = input;
        engine.OutputFileName = output;
        engine.ProcessFile(mode);
    }

    // The dry run's log and final image: what a saving run logs and writes.
    void DryRun() {
        Run(folder.File("unused"), TRunEngine::SaveMode::kDryRun);
        dry_log = reporter.log;
        dry_image.assign(CodeImage.begin(), CodeImage.end());
    }

    std::vector<std::string> SavingLog(const std::string& output) const {
        std::vector<std::string> log = dry_log;
        // The dry run says what a real run would do to the checksum.
        const std::string would = "A real run would update the PE checksum to ";
        for (std::string& line : log) {
            if (line.starts_with(would))
                line = "Updated the PE checksum to " + line.substr(would.size());
        }
        log.insert(log.end() - 1, "Writing output file: " + output);
        return log;
    }

    TempFolder folder;
    const std::string input = folder.File("in.exe");
    RecordingReporter reporter;
    TRunEngine engine{reporter};
    std::vector<std::string> dry_log;
    Bytes dry_image;
};

TEST_F(EarlySaveRunTest, OutputIsTheFinalImage) {
    for (const bool with_fwaits : {true, false}) {
        const Bytes original = Image(with_fwaits);
        WriteBytes(input, original);
        DryRun();
        const auto output = folder.File("out.exe");
        Run(output, TRunEngine::SaveMode::kWriteOutput);
        EXPECT_EQ(reporter.log, SavingLog(output));
        EXPECT_TRUE(reporter.errors.empty());
        const Bytes saved = ReadBytes(output);
        EXPECT_EQ(saved, dry_image);
        EXPECT_TRUE(pe::HasValidChecksum(saved, pe::LocateChecksumFields(saved)));
        EXPECT_EQ(saved == original, !with_fwaits);
    }
    ASSERT_NE(std::find(dry_log.begin(), dry_log.end(), "Removed 0 FWAITs."), dry_log.end());
}

TEST_F(EarlySaveRunTest, FailedSavesReportAsBefore) {
    WriteBytes(input, Image(true));
    DryRun();

    const auto missing = folder.File("no/such/out.exe");
    Run(missing, TRunEngine::SaveMode::kWriteOutput);
    EXPECT_EQ(reporter.log, SavingLog(missing));
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + missing + "!"});
    EXPECT_EQ(reporter.reasons, std::vector<std::string>{"0: No such file or directory"});

    // A write that fails part way (the file size limit, as a full disk
    // would), with the signal it raises left at its default.
    const auto output = folder.File("out.exe");
    WriteBytes(output, {7, 7, 7});
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Run(output, TRunEngine::SaveMode::kWriteOutput);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(reporter.log, SavingLog(output));
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + output + "!"});
    EXPECT_EQ(reporter.reasons, std::vector<std::string>{"0: File too large"});
    EXPECT_EQ(ReadBytes(output), (Bytes{7, 7, 7}));

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.exe", "out.exe"}));
}

}  // namespace
}  // namespace tarvix
