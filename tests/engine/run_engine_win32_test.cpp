// Whole runs on real files through the Windows file access: wide-character
// paths, sharing with other programs, and a save that never loses the old
// output.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pe_errors.h"
#include "pe_file_info.h"
#include "pe_stream.h"
#include "run_engine.h"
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


// The engine takes paths as UTF-8.
std::string Utf8(const fs::path& path) {
    // path.string() would convert to the ANSI code page and could lose characters. u8string()
    // gives UTF-8 in char8_t, which is copied unit by unit into the plain string the engine takes.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Another program's handle on a file, with the access and sharing it asked for.
class OtherProgramsHandle {
public:
    // The file has to exist already, since OPEN_EXISTING creates nothing. A refused open does not
    // throw, so tests check Valid() before relying on the handle.
    OtherProgramsHandle(const fs::path& path, DWORD access, DWORD sharing)
        : handle_(::CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OtherProgramsHandle() {
        if (Valid()) ::CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    OtherProgramsHandle(const OtherProgramsHandle&) = delete;
    OtherProgramsHandle& operator=(const OtherProgramsHandle&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Each test works in a folder with a non-ASCII name inside its own temporary folder, so every run
// goes through wide-character paths. Paths stay fs::path in the tests and become UTF-8 only where
// the engine or its messages are involved.
class WindowsRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Spaces and characters outside every ANSI code page, in the folder
        // and in the names.
        dir = folder.Path() / fs::path(u8"données d'été ψ");
        // Only the folder is created here; in and out are just names until a test writes them.
        fs::create_directory(dir);
        in = dir / fs::path(u8"entrée ü.exe");
        out = dir / fs::path(u8"sortie Ω.exe");
    }

    // Overwrites both names on each call, so one test can run the engine on several targets.
    void Run(const fs::path& input, const fs::path& output) {
        engine.InputFileName = Utf8(input);
        engine.OutputFileName = Utf8(output);
        engine.ProcessFile();
    }

    // Returns paths rather than narrow strings, which keeps the names out of the ANSI code page.
    std::vector<fs::path> FilesInFolder() const {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename());
        }
        // Sorted, the input's name comes before the output's and before "sub", the order the
        // expected lists use.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder;
    fs::path dir, in, out;
    RecordingReporter reporter;
    TRunEngine engine{reporter};
};

TEST_F(WindowsRunTest, NonAsciiPathsWithSpacesWork) {
    WriteBytes(in, kProgram);
    Run(in, out);
    EXPECT_EQ(ReadBytes(out), kPatched);
    // The input must come through a run with another output path unchanged.
    EXPECT_EQ(ReadBytes(in), kProgram);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(reporter.log,
              (std::vector<std::string>{"Reading input file: " + Utf8(in), "Found FSTP [EBP-8]",
                                        "Found FLD ST(0),ST(0)", "Removed 2 FWAITs.",
                                        "Writing output file: " + Utf8(out), "Done."}));
    EXPECT_EQ(FilesInFolder(), (std::vector<fs::path>{in.filename(), out.filename()}));
}

TEST_F(WindowsRunTest, ExistingOutputIsReplaced) {
    WriteBytes(in, kProgram);
    // Old bytes left behind the new end would make the comparison fail.
    WriteBytes(out, Bytes(100, 0x11));
    Run(in, out);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(ReadBytes(out), kPatched);
    EXPECT_EQ(FilesInFolder(), (std::vector<fs::path>{in.filename(), out.filename()}));
}

TEST_F(WindowsRunTest, ReplacedOutputKeepsItsAttributes) {
    WriteBytes(in, kProgram);
    WriteBytes(out, {});
    // Windows refuses to open an existing hidden or system file with CREATE_ALWAYS unless the same
    // attributes are given, so a plain overwrite would fail here.
    ASSERT_TRUE(::SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    Run(in, out);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(ReadBytes(out), kPatched);
    const DWORD attributes = ::GetFileAttributesW(out.c_str());
    // Each bit is tested by itself, since the file system may set others, such as the archive bit.
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_SYSTEM, 0u);
}

TEST_F(WindowsRunTest, SamePathIsRewrittenInPlace) {
    WriteBytes(in, kProgram);
    // A handle left open on the input without delete sharing would keep the save from replacing
    // it.
    Run(in, in);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(ReadBytes(in), kPatched);
    EXPECT_EQ(FilesInFolder(), std::vector<fs::path>{in.filename()});
}

TEST_F(WindowsRunTest, ReadOnlyOutputFailsAndStaysIntact) {
    WriteBytes(in, kProgram);
    WriteBytes(out, {5});
    // DeleteFileW refuses a read-only file, so the attribute is taken off again at the end of the
    // test.
    ASSERT_TRUE(::SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_READONLY));
    Run(in, out);
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + Utf8(out) + "!"});
    EXPECT_EQ(reporter.log.back(), "Done.");
    EXPECT_EQ(ReadBytes(out), Bytes{5});
    // The save must not clear the attribute to get its way.
    EXPECT_NE(::GetFileAttributesW(out.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(FilesInFolder(), (std::vector<fs::path>{in.filename(), out.filename()}));
    ::SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program holds the output open without letting it be replaced: the
// temporary file is written and then cannot take the output's place.
TEST_F(WindowsRunTest, OutputHeldOpenByAnotherProgramFailsAndStaysIntact) {
    WriteBytes(in, kProgram);
    WriteBytes(out, {1, 2, 3});
    {
        // FILE_SHARE_DELETE is left out, and without it Windows lets nobody rename, replace or
        // delete the file while this handle is open. The block keeps the handle open during the
        // run and closes it before the checks.
        const OtherProgramsHandle holder(out, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(holder.Valid());
        Run(in, out);
    }
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + Utf8(out) + "!"});
    EXPECT_EQ(ReadBytes(out), (Bytes{1, 2, 3}));
    // The temporary file has to be gone again after the failed replacement.
    EXPECT_EQ(FilesInFolder(), (std::vector<fs::path>{in.filename(), out.filename()}));
}

TEST_F(WindowsRunTest, OutputInMissingFolderOrOnAFolderFails) {
    WriteBytes(in, kProgram);
    const fs::path sub = dir / "sub";
    fs::create_directory(sub);
    for (const fs::path& target : {dir / "no such folder" / "out.exe", sub}) {
        // Leaves just the current target's error to compare.
        reporter.errors.clear();
        Run(in, target);
        EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot save " + Utf8(target) + "!"});
    }
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(FilesInFolder(), (std::vector<fs::path>{in.filename(), "sub"}));
}

// The load shares the input with programs that read and write it.
TEST_F(WindowsRunTest, InputOpenForWritingElsewhereLoads) {
    WriteBytes(in, kProgram);
    // Sharing is checked both ways: this handle must allow the engine's read, and the engine's
    // open must in turn allow the write access this handle already has.
    const OtherProgramsHandle writer(in, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(writer.Valid());
    Run(in, out);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(ReadBytes(out), kPatched);
}

TEST_F(WindowsRunTest, InputLockedByAnotherProgramFailsToLoad) {
    WriteBytes(in, kProgram);
    // Sharing 0 makes Windows refuse any other open of the file until this handle is closed.
    const OtherProgramsHandle locker(in, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_TRUE(locker.Valid());
    Run(in, out);
    // The run stops at the load, so there is no count, no writing line and no "Done.".
    EXPECT_EQ(reporter.log, std::vector<std::string>{"Reading input file: " + Utf8(in)});
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot load " + Utf8(in) + "!"});
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(WindowsRunTest, PathThatIsNotUtf8FailsToLoad) {
    // The byte FF never occurs in UTF-8. The names are set directly because Run takes an fs::path,
    // and the error has to repeat the bytes exactly as they were given.
    const std::string bad = Utf8(dir) + "\\bad\xFF.exe";
    engine.InputFileName = bad;
    engine.OutputFileName = Utf8(out);
    engine.ProcessFile();
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"Cannot load " + bad + "!"});
}

// The header reader opens with deny-none sharing: while it has the file open,
// other programs may write, rename and delete it.
TEST_F(WindowsRunTest, HeaderReaderSharesEverything) {
    WriteBytes(in, kProgram);
    // Stays open to the end of the test, so the write, the rename and the delete below all meet an
    // open reader.
    const auto source = pe::OpenFileSource(Utf8(in));
    EXPECT_EQ(source->Size(), static_cast<std::int64_t>(kProgram.size()));
    {
        // Allows reading as well, or the reader's open handle would make this open fail. The block
        // closes it before the rename, leaving the reader as the only handle from this test.
        const OtherProgramsHandle writer(in, GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_TRUE(writer.Valid());
    }
    const fs::path renamed = dir / fs::path(u8"renommé.exe");
    // Renaming and deleting an open file need FILE_SHARE_DELETE from the handles on it, here the
    // reader's.
    EXPECT_TRUE(::MoveFileW(in.c_str(), renamed.c_str()));
    EXPECT_TRUE(::DeleteFileW(renamed.c_str()));
}

TEST_F(WindowsRunTest, HeaderReaderOpensNonAsciiPathsAndNamesMissingOnes) {
    WriteBytes(in, kProgram);
    // Constructing the object is the whole test, since that is where the file is opened.
    EXPECT_NO_THROW(pe::TPEFileInfo(Utf8(in), pe::nfHex));
    const std::string missing = Utf8(dir / fs::path(u8"manquant é.exe"));
    // ADD_FAILURE records a failure without throwing, so the handler does not swallow it. An
    // exception of another type leaves the test and is reported by GoogleTest.
    try {
        pe::TPEFileInfo(missing, pe::nfHex);
        ADD_FAILURE() << "a missing file was read";
    } catch (const pe::FileOpenError& error) {
        // The message has to carry the path in the same UTF-8 it was passed in.
        EXPECT_EQ(std::string(error.what()), "Cannot open file " + missing);
    }
}

}  // namespace
}  // namespace tarvix
