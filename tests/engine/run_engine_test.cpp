// Whole runs on real files: the log, the output, and what failures leave.
#include "run_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "code_image.h"
#include "test_support.h"

namespace tarvix {
namespace {

using testing::Bytes;
using testing::kPatched;
using testing::kProgram;
using testing::ReadBytes;
using testing::RecordingReporter;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;


// Each test gets its own folder, reporter and engine, but CodeImage is shared by the whole
// program, so it alone has to be reset by hand. Tests write an input, call Run, then compare the
// reporter's lines and the files left in the folder.
class RunTest : public ::testing::Test {
protected:
    // A large input's image goes with its test, not into the next one.
    void TearDown() override { TCodeImage().swap(CodeImage); }

    // Leaves every other engine setting at its default. It can be called again in the same test:
    // the log then holds the later run's lines only.
    void Run(const std::string& input, const std::string& output,
             TRunEngine::SaveMode mode = TRunEngine::SaveMode::kWriteOutput) {
        engine.InputFileName = input;
        engine.OutputFileName = output;
        engine.ProcessFile(mode);
    }

    // Lists all names in the folder, so a temporary file left by a save shows up as an extra
    // entry.
    std::vector<std::string> FilesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.Path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives no fixed order; sorting makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder;
    RecordingReporter reporter;
    // Declared after the reporter, which it is given at construction and reports to during the
    // runs.
    TRunEngine engine{reporter};
};

TEST_F(RunTest, SuccessfulRunLogsEachStep) {
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    WriteBytes(in, kProgram);
    // The run has to start with an empty log: this line would break the exact comparison below.
    reporter.log = {"left over from before"};
    Run(in, out);
    EXPECT_EQ(ReadBytes(out), kPatched);
    EXPECT_EQ(ReadBytes(in), kProgram);
    EXPECT_EQ(reporter.log,
              (std::vector<std::string>{"Reading input file: " + in, "Found FSTP [EBP-8]",
                                        "Found FLD ST(0),ST(0)", "Removed 2 FWAITs.",
                                        "Writing output file: " + out, "Done."}));
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(FilesInFolder(), (std::vector<std::string>{"in.exe", "out.exe"}));
}

TEST_F(RunTest, EmptyInputGivesEmptyOutput) {
    const auto in = folder.File("empty"), out = folder.File("out");
    WriteBytes(in, {});
    Run(in, out);
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
    // Entry 1 comes right after the reading line, so nothing was reported as found.
    EXPECT_EQ(reporter.log[1], "Removed 0 FWAITs.");
}

TEST_F(RunTest, SamePathIsRewrittenInPlace) {
    const auto path = folder.File("both.exe");
    // Only the FWAIT directly after FLD ST(0),ST(0) goes. Once it is a NOP, the second FWAIT no
    // longer follows a floating-point instruction, so the next run has nothing to remove.
    WriteBytes(path, {0xD9, 0xC0, 0x9B, 0x9B});
    Run(path, path);
    EXPECT_EQ(ReadBytes(path), (Bytes{0xD9, 0xC0, 0x90, 0x9B}));
    Run(path, path);  // the second run starts from the first one's result
    EXPECT_EQ(reporter.log[1], "Removed 0 FWAITs.");
    EXPECT_EQ(FilesInFolder(), std::vector<std::string>{"both.exe"});
}

TEST_F(RunTest, EveryRunLoadsTheInputAfresh) {
    const auto in = folder.File("in.exe");
    WriteBytes(in, kProgram);
    Run(in, folder.File("first.exe"));
    Run(in, folder.File("second.exe"));
    EXPECT_EQ(ReadBytes(folder.File("second.exe")), kPatched);
    // Entry 3 follows the reading line and two findings. A second run that worked on the first
    // one's patched image would report 0 here.
    EXPECT_EQ(reporter.log[3], "Removed 2 FWAITs.");
}

TEST_F(RunTest, ReadOnlyInputLoads) {
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    WriteBytes(in, kProgram);
    // With every write bit gone, a load that asked for write access would be refused, except to
    // root.
    fs::permissions(in, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Run(in, out);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(ReadBytes(out), kPatched);
}

TEST_F(RunTest, FailedLoadEndsTheRunAndWritesNothing) {
    const auto in = folder.File("missing.exe"), out = folder.File("out.exe");
    WriteBytes(out, {1, 2, 3});
    // If the failed load let the run go on, these bytes would be patched and saved over the output
    // as if they were the input.
    CodeImage.assign(kProgram.begin(), kProgram.end());  // a previous run's image
    Run(in, out);
    // No count and no "Done.": a failed load stops the run at once, unlike a failed save, which
    // still reaches the end.
    EXPECT_EQ(reporter.log, std::vector<std::string>{"Reading input file: " + in});
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot load " + in + "!"});
    EXPECT_EQ(reporter.reasons, std::vector<std::string>{"0: No such file or directory"});
    EXPECT_EQ(ReadBytes(out), (Bytes{1, 2, 3}));
}

// POSIX lets a folder be opened for reading, so a successful open alone does not prove that there
// is a file to load.
TEST_F(RunTest, FolderAsInputFailsToLoad) {
    Run(folder.Path().string(), folder.File("out.exe"));
    EXPECT_EQ(reporter.errors,
              std::vector<std::string>{"Cannot load " + folder.Path().string() + "!"});
    EXPECT_FALSE(fs::exists(folder.File("out.exe")));
}

TEST_F(RunTest, OutputInMissingFolderFailsToSaveAndTheRunStillEnds) {
    const auto in = folder.File("in.exe"), out = folder.File("no/such/folder/out.exe");
    WriteBytes(in, kProgram);
    Run(in, out);
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + out + "!"});
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
    ASSERT_GE(reporter.log.size(), 2u);
    EXPECT_EQ(reporter.log[reporter.log.size() - 2], "Writing output file: " + out);
    EXPECT_EQ(reporter.log.back(), "Done.");
}

// The save must neither remove the folder nor leave a temporary file beside it.
TEST_F(RunTest, FolderAsOutputFailsAndStaysAFolder) {
    const auto in = folder.File("in.exe"), out = folder.File("sub");
    WriteBytes(in, kProgram);
    fs::create_directory(out);
    Run(in, out);
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + out + "!"});
    EXPECT_EQ(reporter.reasons, std::vector<std::string>{"0: Is a directory"});
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(FilesInFolder(), (std::vector<std::string>{"in.exe", "sub"}));
}

// A write that fails part way (here: the file size limit, as a full disk
// would) leaves the old output whole and no temporary file behind.
TEST_F(RunTest, FailedWriteLeavesTheOldOutputIntact) {
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    // 65536 bytes, sixteen times the limit set below, so the save cannot fit.
    const Bytes large(1 << 16, 0x9B);
    WriteBytes(in, large);
    WriteBytes(out, {7, 7, 7});
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
    // instead, and the engine gets to handle the error.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Run(in, out);
    // The limit and the signal handler belong to the whole process, so both are put back before
    // the checks, which may end the test or write output of their own.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + out + "!"});
    EXPECT_EQ(reporter.reasons, std::vector<std::string>{"0: File too large"});
    EXPECT_EQ(ReadBytes(out), (Bytes{7, 7, 7}));
    EXPECT_EQ(FilesInFolder(), (std::vector<std::string>{"in.exe", "out.exe"}));
    EXPECT_EQ(reporter.log.back(), "Done.");
}

TEST_F(RunTest, ReplacedOutputKeepsItsPermissionBits) {
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    WriteBytes(in, kProgram);
    WriteBytes(out, {});
    // A file created with the usual 0666 never gets execute bits, so 0751 can only come from the
    // old output.
    ASSERT_EQ(::chmod(out.c_str(), 0751), 0);
    Run(in, out);
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
    // also holds.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
}

TEST_F(RunTest, NewOutputGetsTheUsualPermissions) {
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    WriteBytes(in, kProgram);
    // Fixes the mask so the result does not depend on the caller's: 0666 without 022 is 0644. A
    // temporary file made with mkstemp has 0600, which would fail here if it were kept. The mask
    // is per process, hence the restore after the run.
    const mode_t old_mask = ::umask(022);
    Run(in, out);
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Renaming over a file needs write access to its folder only, not to the file. The refusal
// therefore has to come from looking at the output itself.
TEST_F(RunTest, ReadOnlyOutputFailsBeforeAnythingIsWritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to read-only files";
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    WriteBytes(in, kProgram);
    WriteBytes(out, {5});
    ::chmod(out.c_str(), 0444);
    Run(in, out);
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + out + "!"});
    EXPECT_EQ(ReadBytes(out), Bytes{5});
    EXPECT_EQ(FilesInFolder(), (std::vector<std::string>{"in.exe", "out.exe"}));
}

// Renaming a temporary file onto the link's own path would replace the link with a plain file and
// leave the target empty; both are checked.
TEST_F(RunTest, OutputThroughALinkReplacesTheLinkedFile) {
    const auto in = folder.File("in.exe"), target = folder.File("target.exe"),
               link = folder.File("link.exe");
    WriteBytes(in, kProgram);
    WriteBytes(target, {});
    fs::create_symlink(target, link);
    Run(in, link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadBytes(target), kPatched);
}

TEST_F(RunTest, DryRunWritesNothing) {
    const auto in = folder.File("in.exe"), out = folder.File("out.exe");
    WriteBytes(in, kProgram);
    Run(in, out, TRunEngine::SaveMode::kDryRun);
    EXPECT_FALSE(fs::exists(out));
    // The findings and the count are the same as in a real run; only the writing line is missing.
    EXPECT_EQ(reporter.log,
              (std::vector<std::string>{"Reading input file: " + in, "Found FSTP [EBP-8]",
                                        "Found FLD ST(0),ST(0)", "Removed 2 FWAITs.", "Done."}));
}

// ---- Large inputs: mapped from the file, the run's changes held aside. ----

// Large enough for the input to be mapped rather than read.
constexpr std::size_t kMappedSize = std::size_t{33} << 20;
// Both FWAITs go; the first is a byte of the instruction before the second,
// which therefore reads it as changed (C0 90 00 00).
const Bytes kActAtOnce = {0xD9, 0x84, 0xD9, 0xC0, 0x9B, 0x00, 0x00, 0x9B};
// Listed by the position of the FWAIT each one precedes, although the second instruction starts
// first, at byte 0. Its displacement C0 90 00 00 is 0x90C0, or 37056; with the FWAIT still in
// place it would read 0x9BC0, or 39872.
constexpr const char* kActAtOnceFound[] = {"Found FLD ST(0),ST(0)", "Found FLD [EBX*8 +ECX+37056]"};

// An input, the output a run should make of it, and the offsets of the FWAITs that change.
struct Planted {
    Bytes input;
    Bytes output;
    std::vector<std::uint32_t> fwaits;
};

// A file of zeros with kActAtOnce at each of `at`.
Planted PlantedAt(std::size_t size, const std::vector<std::size_t>& at) {
    // Each offset needs eight bytes before the end of the file, and the copies must not overlap.
    // Ascending offsets give ascending fwaits, the order in which the engine's held changes are
    // compared.
    Planted planted{Bytes(size, 0), Bytes(), {}};
    for (const std::size_t offset : at) {
        std::copy(kActAtOnce.begin(), kActAtOnce.end(), planted.input.begin() + offset);
        // The FWAITs are bytes 4 and 7 of the pattern.
        planted.fwaits.push_back(static_cast<std::uint32_t>(offset + 4));
        planted.fwaits.push_back(static_cast<std::uint32_t>(offset + 7));
    }
    // Copied once all patterns are in, so input and output differ in the FWAIT bytes only.
    planted.output = planted.input;
    for (const std::uint32_t fwait : planted.fwaits) planted.output[fwait] = 0x90;
    return planted;
}

TEST_F(RunTest, LargeInputIsSavedWithItsPagesUntouched) {
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    // The copy at kPiece - 6 has its FWAITs at kPiece - 2 and kPiece + 1, one on each side of the
    // border. The copy at kMappedSize - 8 has one on the very last byte.
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    // At the start, across the save's first piece border, at the very end.
    const Planted planted = PlantedAt(kMappedSize, {0, kPiece - 6, kMappedSize - 8});
    WriteBytes(in, planted.input);
    Run(in, out);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(ReadBytes(out), planted.output);
    std::vector<std::string> expected_log = {"Reading input file: " + in};
    for (int i = 0; i < 3; ++i)
        expected_log.insert(expected_log.end(), std::begin(kActAtOnceFound),
                            std::end(kActAtOnceFound));
    expected_log.insert(expected_log.end(),
                        {"Removed 6 FWAITs.", "Writing output file: " + out, "Done."});
    EXPECT_EQ(reporter.log, expected_log);
    // The image is still the file's: the changes went to the output only.
    EXPECT_TRUE(SharesPagesWithFile(CodeImage));
    // The sizes must match before memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(CodeImage.size(), planted.input.size());
    EXPECT_EQ(std::memcmp(CodeImage.data(), planted.input.data(), planted.input.size()), 0);
    // The offsets stay available after the run, in file order.
    EXPECT_EQ(engine.HeldChanges().offsets, planted.fwaits);
}

// Past the changes a run holds aside, the rest go into the image; the output
// is the same.
TEST_F(RunTest, ManyChangesInALargeInput) {
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    std::vector<std::size_t> at;
    // 9 << 18 is 2359296 bytes, filled with 294912 adjacent copies of eight bytes: 589824 FWAITs
    // to remove.
    for (std::size_t offset = 0; offset < (std::size_t{9} << 18); offset += kActAtOnce.size()) {
        at.push_back(offset);
    }
    const Planted planted = PlantedAt(kMappedSize, at);
    WriteBytes(in, planted.input);
    Run(in, out);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_TRUE(ReadBytes(out) == planted.output);
    // One line for each FWAIT plus four: reading, count, writing, done. It is asserted because the
    // indexes below rely on it.
    ASSERT_EQ(reporter.log.size(), planted.fwaits.size() + 4);
    // The findings start at entry 1, so the last one is at the index equal to their number.
    EXPECT_EQ(reporter.log[planted.fwaits.size()], std::string(kActAtOnceFound[1]));
    EXPECT_EQ(reporter.log[planted.fwaits.size() + 1],
              "Removed " + std::to_string(planted.fwaits.size()) + " FWAITs.");
}

// A dry run leaves a large input's image as the file is, too.
TEST_F(RunTest, DryRunOnALargeInputWritesNothing) {
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    // One copy at 100 puts the FWAITs at 104 and 107.
    const Planted planted = PlantedAt(kMappedSize, {100});
    WriteBytes(in, planted.input);
    Run(in, out, TRunEngine::SaveMode::kDryRun);
    EXPECT_FALSE(fs::exists(out));
    // Reading, two findings, the count and "Done.", with no writing line.
    EXPECT_EQ(reporter.log.size(), 5u);
    // A dry run still works out the changes and holds them; it only leaves out the save.
    EXPECT_EQ(engine.HeldChanges().offsets, planted.fwaits);
}

}  // namespace
}  // namespace tarvix
