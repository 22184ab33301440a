// tarvix-cli.exe as a Windows process: console control events during the
// save, standard input and named pipes as the input, paths longer than 260
// characters.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pe_fixture.h"
#include "temp_folder.h"

namespace tarvix {
namespace {

using testing::Bytes;
using testing::kPatched;
using testing::kProgram;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;

// How long a child may take before the test gives up on it.
constexpr DWORD kPatience = 60000;

const std::wstring cli_path = fs::path(TARVIX_CLI).wstring();

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() {
        if (Valid()) ::CloseHandle(handle_);
    }
    Handle(Handle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    HANDLE* Receive() { return &handle_; }
    void Close() {
        if (Valid()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

std::wstring Quoted(const std::wstring& arg) {
    return L"\"" + arg + L"\"";  // no test path holds a quote or ends with a backslash
}

struct Child {
    Handle process;
    DWORD id = 0;
};

// Starts tarvix-cli.exe with `args`, its standard input `input` (NUL when
// null) and its standard output and error thrown away.
Child Start(const std::vector<std::wstring>& args, HANDLE input = nullptr, DWORD flags = 0) {
    std::wstring command = Quoted(cli_path);
    for (const auto& arg : args) command += L" " + Quoted(arg);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input != nullptr ? input : nul.Get();
    startup.hStdOutput = nul.Get();
    startup.hStdError = nul.Get();
    PROCESS_INFORMATION info{};
    Child child;
    if (!::CreateProcessW(cli_path.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &startup, &info)) {
        return child;
    }
    ::CloseHandle(info.hThread);
    *child.process.Receive() = info.hProcess;
    child.id = info.dwProcessId;
    return child;
}

// The child's exit status, or -1 when it did not end in time.
long long Finish(const Child& child) {
    if (::WaitForSingleObject(child.process.Get(), kPatience) != WAIT_OBJECT_0) {
        ::TerminateProcess(child.process.Get(), 99);
        return -1;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(child.process.Get(), &status);
    return status;
}

std::vector<std::wstring> TemporaryFiles(const fs::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().wstring();
        if (name.starts_with(L".tarvix-")) names.push_back(name);
    }
    return names;
}

bool ChildEnded(const Child& child) {
    return ::WaitForSingleObject(child.process.Get(), 0) == WAIT_OBJECT_0;
}

// ---- Ctrl+C and Ctrl+Break while the temporary file exists ----

// The test process shares the child's console: it lets its own Ctrl+C pass.
BOOL WINAPI IgnoreControlEvents(DWORD) {
    return TRUE;
}

struct ControlCase {
    const char* name;
    DWORD event;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlEventAtSaveTest : public ::testing::TestWithParam<ControlCase> {
protected:
    static void SetUpTestSuite() {
        // A console of the test's own, which the children share: under Wine
        // the one a program gets without a terminal takes no control events.
        ::FreeConsole();
        ::AllocConsole();
        ::SetConsoleCtrlHandler(IgnoreControlEvents, TRUE);
    }
};

TEST_P(ControlEventAtSaveTest, RemovesTheTemporaryFileAndEndsAsUsual) {
    const DWORD event = GetParam().event;
    // Sent to this process alone for now, which lets it pass.
    if (!::GenerateConsoleCtrlEvent(event, 0)) {
        GTEST_SKIP() << "this system cannot send the event (Wine cannot send Ctrl+Break), error "
                     << ::GetLastError();
    }
    TempFolder folder;
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    WriteBytes(out, {7, 7, 7});
    // The event goes out when the temporary file appears; a larger input
    // gives it longer to arrive before the save is over.
    bool caught = false;
    for (std::size_t size = std::size_t{32} << 20; !caught && size <= (std::size_t{256} << 20);
         size *= 2) {
        WriteBytes(in, Bytes(size, 0x9B));
        const Child child = Start({L"--", fs::path(in).wstring(), fs::path(out).wstring()});
        ASSERT_TRUE(child.process.Valid()) << ::GetLastError();
        bool sent = false;
        const DWORD deadline = ::GetTickCount() + kPatience;
        while (!sent && !ChildEnded(child) && ::GetTickCount() < deadline) {
            if (TemporaryFiles(folder.Path()).empty()) {
                ::Sleep(1);
                continue;
            }
            // To every process of the console: the child, and this one, which lets it pass.
            sent = ::GenerateConsoleCtrlEvent(event, 0);
            ASSERT_TRUE(sent) << ::GetLastError();
        }
        const long long status = Finish(child);
        ASSERT_TRUE(sent) << "no temporary file appeared, status " << status;
        EXPECT_TRUE(TemporaryFiles(folder.Path()).empty());
        if (status == 0) continue;  // too late: the save was over
        caught = true;
        EXPECT_EQ(status, static_cast<long long>(STATUS_CONTROL_C_EXIT)) << std::hex << status;
        // Ended before or after the rename: the old output or the whole new one.
        const auto size_now = fs::file_size(out);
        EXPECT_TRUE(size_now == 3 || size_now == size) << size_now;
    }
    EXPECT_TRUE(caught) << "every save ended before the event arrived";
}

INSTANTIATE_TEST_SUITE_P(Events, ControlEventAtSaveTest,
                         ::testing::Values(ControlCase{"CtrlC", CTRL_C_EVENT},
                                           ControlCase{"CtrlBreak", CTRL_BREAK_EVENT}),
                         [](const ::testing::TestParamInfo<ControlCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- Input from a pipe ----

// Writes `bytes` into `pipe` in pieces of `piece` bytes, the way a program
// producing them would, then closes it.
std::thread WriteInPieces(HANDLE pipe, const Bytes& bytes, std::size_t piece) {
    return std::thread([pipe, &bytes, piece] {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            DWORD put = 0;
            const auto size = static_cast<DWORD>(std::min(piece, bytes.size() - at));
            if (!::WriteFile(pipe, bytes.data() + at, size, &put, nullptr)) break;
            ::Sleep(0);
        }
        ::CloseHandle(pipe);
    });
}

TEST(CliProcess, StandardInputNamedConIsReadToItsEnd) {
    for (const wchar_t* name : {L"CON", L"conin$"}) {
        TempFolder folder;
        const auto out = folder.File("out.bin");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        Handle read_end, write_end;
        ASSERT_TRUE(::CreatePipe(read_end.Receive(), write_end.Receive(), &inherit, 0));
        ::SetHandleInformation(write_end.Get(), HANDLE_FLAG_INHERIT, 0);
        const Child child = Start({name, fs::path(out).wstring()}, read_end.Get());
        ASSERT_TRUE(child.process.Valid());
        read_end.Close();
        std::thread writer = WriteInPieces(write_end.Get(), kProgram, 3);
        *write_end.Receive() = INVALID_HANDLE_VALUE;  // the writer closes it
        EXPECT_EQ(Finish(child), 0) << name;
        writer.join();
        EXPECT_EQ(ReadBytes(out), kPatched) << name;
        EXPECT_TRUE(TemporaryFiles(folder.Path()).empty());
    }
}

TEST(CliProcess, NamedPipeIsReadToItsEnd) {
    TempFolder folder;
    const auto out = folder.File("out.bin");
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\tarvix-test-" + std::to_wstring(::GetCurrentProcessId());
    Handle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(pipe.Valid()) << ::GetLastError();
    const Child child = Start({pipe_name, fs::path(out).wstring()});
    ASSERT_TRUE(child.process.Valid());
    // The child connects when it opens the pipe.
    if (!::ConnectNamedPipe(pipe.Get(), nullptr)) {
        ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    // More than the load's first read takes, so the image has to grow.
    Bytes sent = kProgram, expected = kPatched;
    sent.resize(300000, 0x00);
    expected.resize(300000, 0x00);
    std::thread writer = WriteInPieces(pipe.Get(), sent, 1000);
    *pipe.Receive() = INVALID_HANDLE_VALUE;  // the writer closes it
    EXPECT_EQ(Finish(child), 0);
    writer.join();
    EXPECT_TRUE(ReadBytes(out) == expected);
}

// ---- Paths longer than 260 characters ----

// Four folders of 60 characters in `folder`: with a file's name, about 300
// characters.
fs::path LongFolderIn(const TempFolder& folder) {
    fs::path dir = folder.Path();
    for (char c : {'a', 'b', 'c', 'd'}) dir /= std::string(60, c);
    return dir;
}

// The test's own file work takes the long form, which every Windows honours.
fs::path LongForm(const fs::path& path) {
    return fs::path(L"\\\\?\\" + path.wstring());
}

TEST(CliProcess, PathsLongerThan260CharactersWork) {
    TempFolder folder;
    // Written with "/" and a "." segment, which the long form does not take.
    const fs::path dir = LongFolderIn(folder);
    fs::create_directories(LongForm(dir));
    const fs::path in = dir / "input-program.exe", out = dir / "output-program.exe";
    WriteBytes(LongForm(in), kProgram);
    const std::wstring out_arg = (dir / "." / "output-program.exe").generic_wstring();
    ASSERT_GT(in.wstring().size(), 300u);
    ASSERT_GT(out_arg.size(), 300u);
    const Child child = Start({in.wstring(), out_arg});
    ASSERT_TRUE(child.process.Valid());
    EXPECT_EQ(Finish(child), 0);
    EXPECT_EQ(ReadBytes(LongForm(out)), kPatched);
    EXPECT_TRUE(TemporaryFiles(LongForm(dir)).empty());
    // The header reader takes the same long path.
    const Child listing = Start({L"--headers", in.wstring()});
    EXPECT_EQ(Finish(listing), 0);
}

// A whole program in a folder whose path is longer than 260 characters,
// with names outside the ANSI code page: walked, patched into an output
// folder as long, and in place with its backups.
TEST(CliProcess, WholeProgramInLongPathsWithWideNames) {
    TempFolder folder;
    const fs::path dir = LongFolderIn(folder);
    const fs::path program = dir / L"\u30d7\u30ed\u30b0\u30e9\u30e0";  // "program" in katakana
    fs::create_directories(LongForm(program / L"\u00e9t\u00e9"));
    const std::vector<fs::path> names = {
        L"\u03b1\u03c1\u03c7\u03b5\u03af\u03bf.exe",
        fs::path(L"\u00e9t\u00e9") / L"\u0444\u0430\u0439\u043b.bpl"};
    for (const fs::path& name : names) WriteBytes(LongForm(program / name), kProgram);
    const fs::path out = dir / "out";
    ASSERT_GT(out.wstring().size(), 260u);

    // The test's program is no PE file: --unchecked and a range do not make
    // it one, so it is skipped; a PE file made of it is patched.
    const auto run = [](const std::vector<std::wstring>& args) { return Finish(Start(args)); };
    EXPECT_EQ(run({L"--recursive", L"--output-dir", out.wstring(), program.wstring()}), 0);
    for (const fs::path& name : names) EXPECT_FALSE(fs::exists(LongForm(out / name)));

    const Bytes pe = tarvix::pe::fixture::PEBuilder().Build();
    Bytes patched_pe = pe;
    Bytes with_fwait = pe;
    with_fwait.insert(with_fwait.end(), kProgram.begin(), kProgram.end());
    patched_pe.insert(patched_pe.end(), kPatched.begin(), kPatched.end());
    for (const fs::path& name : names) WriteBytes(LongForm(program / name), with_fwait);
    EXPECT_EQ(run({L"--unchecked", L"--start", L"0", L"--length", L"0", L"--recursive",
                   L"--output-dir", out.wstring(), program.wstring()}),
              0);
    for (const fs::path& name : names)
        EXPECT_EQ(ReadBytes(LongForm(out / name)), patched_pe) << name;

    EXPECT_EQ(run({L"--unchecked", L"--start", L"0", L"--length", L"0", L"--recursive",
                   L"--in-place", program.wstring()}),
              0);
    for (const fs::path& name : names) {
        EXPECT_EQ(ReadBytes(LongForm(program / name)), patched_pe) << name;
        EXPECT_EQ(ReadBytes(LongForm(program / (name.wstring() + L".orig"))), with_fwait) << name;
    }
    EXPECT_TRUE(TemporaryFiles(LongForm(program)).empty());
}

}  // namespace
}  // namespace tarvix
