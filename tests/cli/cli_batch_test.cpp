// tarvix-cli over a whole program: folders walked for PE files, output into a
// folder or in place with backups, the summary, the jobs and the report.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "check_image.h"
#include "cli.h"
#include "cli_runner.h"
#include "test_support.h"

namespace tarvix::cli {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Bytes;
using tarvix::testing::ReadBytes;
using tarvix::testing::TempFolder;
using tarvix::testing::WriteBytes;
using testing::CliResult;
using testing::RunWith;

// Runs the command line through RunWith on a folder of crafted files and checks the exit status,
// the printed text and the bytes left on disk. Program and ProgramWithoutFWaits build the PE
// inputs, and the BatchTest constructor lays them out anew for each test. PatchedAlone gives the
// reference result by running the one-file form, so batch output is held against single-file
// output and not against bytes written by hand. A test that patches in place has to call it before
// the run, because it reads the same file that the run changes.
constexpr std::uint8_t kDllFlag = 0x20;  // high byte of IMAGE_FILE_DLL

// A program the check confirms two FWAITs in: FLD [EAX]; FWAIT; FSTP ST(0);
// FWAIT; RET. `dll` sets IMAGE_FILE_DLL.
Bytes Program(bool dll) {
    check::fixture::CheckImage image;
    image.text = {0xD9, 0x00, 0x9B, 0xDD, 0xD8, 0x9B, 0xC3};
    Bytes bytes = check::fixture::Build(image);
    // The low two bytes of the PE header's offset, which the DOS header stores at 0x3C; the image
    // is small enough for them to suffice.
    const std::uint32_t pe_header = bytes[0x3C] | bytes[0x3D] << 8;
    // Skips the 4-byte signature and 18 bytes of the file header to reach the 16-bit
    // Characteristics. IMAGE_FILE_DLL is 0x2000, so in little-endian order its bit is 0x20 in the
    // second byte, hence the last + 1.
    if (dll) bytes[pe_header + 4 + 18 + 1] |= kDllFlag;
    return bytes;
}

// The same without an FWAIT to remove.
Bytes ProgramWithoutFWaits() {
    check::fixture::CheckImage image;
    // FLD [EAX]; NOP; RET. The NOP stands where Program has its first FWAIT.
    image.text = {0xD9, 0x00, 0x90, 0xC3};
    return check::fixture::Build(image);
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Each search starts one character past the last match, so the loop moves on and ends at npos.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A program's folder as users find one: an EXE, DLLs, a runtime package
// (.bpl) in a folder below, a text file named .exe, a PE file cut short in
// its code, a read-only DLL, a DLL with nothing to remove and, where the
// system has them, a link to a PE file outside the folder.
class BatchTest : public ::testing::Test {
protected:
    BatchTest() {
        fs::create_directories(program / "plugins");
        Put("app.exe", Program(false));
        Put("core.dll", Program(true));
        Put("plugins/rtl.bpl", Program(true));
        Put("readme.exe", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
        Bytes cut = Program(false);
        // Leaves four bytes of code, D9 00 9B DD, so the file ends before the section its headers
        // describe. The first FWAIT is still there, but the totals below count nothing removed
        // from this file.
        cut.resize(check::fixture::kTextRaw + 4);
        Put("cut.dll", cut);
        Put("locked.dll", Program(true));
        // Clears the write permission only after Put has written the file. Reading it still works,
        // so a run into another folder can patch it, while a run in place cannot.
        fs::permissions(program / "locked.dll",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        Put("clean.dll", ProgramWithoutFWaits());
#ifndef _WIN32
        WriteBytes(folder.Path() / "elsewhere.dll", Program(true));
        // The target lies beside the program folder, not in it, so the link is the only way a walk
        // could come upon it.
        fs::create_symlink(folder.Path() / "elsewhere.dll", program / "outside.dll");
#endif
    }

    // Also records the bytes, so that a test can later show the inputs were left untouched.
    void Put(const std::string& name, const Bytes& bytes) {
        WriteBytes(program / name, bytes);
        originals.emplace_back(name, bytes);
    }

    // What the one-file form makes of `name`.
    Bytes PatchedAlone(const std::string& name) {
        // Written outside the program folder, so that a later walk does not pick it up. Only the
        // last part of the name is used, so plugins/rtl.bpl becomes alone-rtl.bpl and needs no
        // subfolder.
        const auto out = folder.Path() / ("alone-" + fs::path(name).filename().string());
        const CliResult result = RunWith({(program / name).string(), out.string()});
        EXPECT_EQ(result.status, 0) << result.err;
        return ReadBytes(out);
    }

    TempFolder folder;
    // Initialized from folder, so it must stay declared after it: members are initialized in the
    // order of their declaration.
    const fs::path program = folder.Path() / "program";
    std::vector<std::pair<std::string, Bytes>> originals;
};

// The files that lose both of their FWAITs. The expected totals follow from this list: 4 files
// with 2 each make 8 removed.
const std::vector<std::string> kPatchedFiles = {"app.exe", "core.dll", "plugins/rtl.bpl",
                                                "locked.dll"};

TEST_F(BatchTest, OutputFolderGetsEveryPEFileAndTheSummaryTheRest) {
    const fs::path out = folder.Path() / "out";
    const CliResult result =
        RunWith({"--recursive", "--output-dir", out.string(), program.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string& name : kPatchedFiles) {
        EXPECT_EQ(ReadBytes(out / name), PatchedAlone(name)) << name;
    }
    EXPECT_TRUE(fs::exists(out / "cut.dll"));
    // With an output folder, a PE file with nothing to remove is still written, unchanged, so the
    // folder holds the full set.
    EXPECT_EQ(ReadBytes(out / "clean.dll"), ProgramWithoutFWaits());
    EXPECT_FALSE(fs::exists(out / "readme.exe"));
    EXPECT_FALSE(fs::exists(out / "outside.dll"));
    for (const auto& [name, bytes] : originals) EXPECT_EQ(ReadBytes(program / name), bytes) << name;

    EXPECT_TRUE(Contains(result.out, "readme.exe: skipped, not a PE file\n"));
    EXPECT_TRUE(Contains(result.out,
                         "Skipped " + (program / "readme.exe").string() + ": not a PE file.\n"));
#ifndef _WIN32
    EXPECT_TRUE(Contains(result.out, "outside.dll: skipped, a symbolic link out of the folder\n"));
#endif
    EXPECT_EQ(Count(result.out, "Removed 2 FWAITs."), kPatchedFiles.size());
    EXPECT_TRUE(Contains(result.out, "        2         0  " + (program / "app.exe").string()));
    // The six are the four patched files, cut.dll and clean.dll. The text file and the link are
    // skipped and do not count as done.
    EXPECT_TRUE(Contains(result.out, "Total: 6 files done, "));
    EXPECT_TRUE(Contains(result.out, " 0 failed; 8 FWAITs removed, "));
}

TEST_F(BatchTest, WithoutRecursiveOnlyTheFolderItself) {
    const fs::path out = folder.Path() / "out";
    const CliResult result = RunWith({"--output-dir", out.string(), program.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(out / "app.exe"));
    // Not even an empty plugins folder may appear in the output.
    EXPECT_FALSE(fs::exists(out / "plugins"));
}

TEST_F(BatchTest, InPlaceKeepsABackupOfEachChangedFileAndASecondRunChangesNothing) {
    // Gives back the write permission the constructor took away; otherwise locked.dll would fail
    // and the status would be 1.
    fs::permissions(program / "locked.dll", fs::perms::owner_write, fs::perm_options::add);
    std::vector<Bytes> expected;
    // Has to come before the run in place, after which the files no longer hold their original
    // bytes.
    for (const std::string& name : kPatchedFiles) expected.push_back(PatchedAlone(name));
    const CliResult first = RunWith({"--in-place", "--recursive", program.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    for (std::size_t i = 0; i < kPatchedFiles.size(); ++i) {
        const fs::path file = program / kPatchedFiles[i];
        EXPECT_EQ(ReadBytes(file), expected[i]) << file;
        // Each backup must equal the original, which is rebuilt here: of the patched files only
        // app.exe was made without the DLL flag.
        EXPECT_EQ(ReadBytes(file.string() + ".orig"), Program(kPatchedFiles[i] != "app.exe"));
    }
    // No backup is made for a file that does not change.
    EXPECT_FALSE(fs::exists(program / "clean.dll.orig"));
    EXPECT_FALSE(fs::exists(program / "readme.exe.orig"));
    // The two lines must be adjacent and in this order: the backup is written before the file
    // itself is overwritten.
    EXPECT_TRUE(Contains(
        first.out, "Writing backup file: " + (program / "app.exe").string() +
                       ".orig\nWriting output file: " + (program / "app.exe").string() + "\n"));

    // The folder now also holds the .orig files, which are PE files with their FWAITs intact. They
    // must be skipped, or the run would patch the backups and leave .orig.orig files behind.
    const CliResult second = RunWith({"--in-place", "--recursive", program.string()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(Contains(second.out, " 0 FWAITs removed"));
    EXPECT_FALSE(Contains(second.out, "Writing "));
    EXPECT_TRUE(Contains(second.out, "app.exe.orig: skipped, a backup of the file beside it\n"));
    for (std::size_t i = 0; i < kPatchedFiles.size(); ++i) {
        const fs::path file = program / kPatchedFiles[i];
        EXPECT_EQ(ReadBytes(file), expected[i]) << file;
        EXPECT_FALSE(fs::exists(file.string() + ".orig.orig"));
    }
}

TEST_F(BatchTest, AReadOnlyFileInPlaceFailsAndStaysAsItWas) {
#ifndef _WIN32
    // On POSIX systems root is not held back by permission bits, so the save would succeed and the
    // test could not show the failure.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
#endif
    const fs::path locked = program / "locked.dll";
    const CliResult result = RunWith({"--in-place", locked.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Contains(result.err, "Cannot save " + locked.string() + "!")) << result.err;
    EXPECT_EQ(ReadBytes(locked), Program(true));
    // A failed save must not leave a backup behind either.
    EXPECT_FALSE(fs::exists(locked.string() + ".orig"));
}

TEST_F(BatchTest, AnExistingBackupIsNeverOverwritten) {
    const Bytes expected = PatchedAlone("app.exe");
    const Bytes older = {'o', 'l', 'd'};
    WriteBytes(program / "app.exe.bak", older);
    // The old backup does not stop the run: app.exe is still patched and the status is 0.
    const CliResult result =
        RunWith({"--in-place", "--backup-suffix", ".bak", (program / "app.exe").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.out, "Keeping the existing backup file: " +
                                         (program / "app.exe").string() + ".bak\n"));
    EXPECT_EQ(ReadBytes(program / "app.exe.bak"), older);
    EXPECT_EQ(ReadBytes(program / "app.exe"), expected);
}

TEST_F(BatchTest, JobsChangeNeitherFilesNorLogsNorReport) {
    std::vector<CliResult> results;
    for (const std::string jobs : {"1", "4"}) {
        const fs::path out = folder.Path() / ("out" + jobs);
        results.push_back(RunWith({"--jobs", jobs, "--recursive", "--report",
                                   (folder.Path() / ("report" + jobs + ".json")).string(),
                                   "--output-dir", out.string(), program.string()}));
        ASSERT_EQ(results.back().status, 0) << results.back().err;
    }
    // The only difference allowed: the output folder's name.
    const auto same = [](std::string text) {
        // Turns out1 and out4 into the same word. Report names such as report1.json do not match
        // the pattern, so they would show up as a difference if they were printed.
        return std::regex_replace(text, std::regex("out[14]"), "OUT");
    };
    // Equal text means that the order of the lines does not depend on which job finishes first.
    EXPECT_EQ(same(results[0].out), same(results[1].out));
    const auto report = [&](const std::string& jobs) {
        const Bytes bytes = ReadBytes(folder.Path() / ("report" + jobs + ".json"));
        return same(std::string(bytes.begin(), bytes.end()));
    };
    EXPECT_EQ(report("1"), report("4"));
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(folder.Path() / "out1")) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = entry.path().lexically_relative(folder.Path() / "out1");
        EXPECT_EQ(ReadBytes(entry.path()), ReadBytes(folder.Path() / "out4" / relative))
            << relative;
    }
}

TEST_F(BatchTest, AFileThatCannotBeReadFailsTheRunButNotTheOthers) {
    const fs::path out = folder.Path() / "out";
    const std::string missing = (folder.Path() / "missing.dll").string();
    // The missing file is named first, so app.exe is only patched if the run carries on after a
    // failure.
    const CliResult result =
        RunWith({"--output-dir", out.string(), missing, (program / "app.exe").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Contains(result.err, missing + ": "));
    EXPECT_EQ(ReadBytes(out / "app.exe"), PatchedAlone("app.exe"));
    EXPECT_TRUE(Contains(result.out, "missing.dll: failed\n"));
    EXPECT_TRUE(Contains(result.out, "1 failed;"));
}

TEST_F(BatchTest, AnOutputThatCannotBeSavedFailsThatFileOnly) {
    const fs::path out = folder.Path() / "out";
    // A file where the output's folder would have to be.
    WriteBytes(folder.Path() / "out", Bytes{1});
    // Since out is a regular file, the folder out/sub cannot be created and the save must fail
    // with status 1.
    const CliResult result =
        RunWith({"--output-dir", (out / "sub").string(), (program / "app.exe").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Contains(result.err, "Cannot save ")) << result.err;
}

TEST_F(BatchTest, DryRunWritesNothing) {
    const fs::path out = folder.Path() / "out";
    const CliResult result =
        RunWith({"--dry-run", "--recursive", "--output-dir", out.string(), program.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The output folder itself must not be created, yet the summary still gives the count a real
    // run would reach.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(Contains(result.out, "Writing "));
    EXPECT_TRUE(Contains(result.out, "8 FWAITs removed"));
}

}  // namespace
}  // namespace tarvix::cli
