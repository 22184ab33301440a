// tarvix-cli as a process of its own: signals during the save, a file size
// limit, a log nobody can take, and a log read while the run is blocked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "pe_fixture.h"
#include "test_support.h"

#ifndef TARVIX_CLI
#error "TARVIX_CLI names the tarvix-cli program under test"
#endif

namespace tarvix::cli {
namespace {

using tarvix::testing::Bytes;
using tarvix::testing::ReadBytes;
using tarvix::testing::TempFolder;
using tarvix::testing::WriteBytes;
namespace fs = std::filesystem;

const Bytes kProgram = {0xD9, 0xC0, 0x9B, 0x8B, 0xC0, 0xDD, 0x5D, 0xF8, 0x9B, 0x9B};
const Bytes kPatched = {0xD9, 0xC0, 0x90, 0x8B, 0xC0, 0xDD, 0x5D, 0xF8, 0x90, 0x9B};
constexpr int kPatience = 30000;  // milliseconds a step may take before the test gives up

enum class Stdout { kPipe, kClosedPipe, kClosed, kDevFull, kDevNull };

struct Child {
    pid_t pid = -1;
    int out = -1;  // the read end of its standard output, with Stdout::kPipe
    int err = -1;  // the read end of its standard error
};

// Starts tarvix-cli with `args`. The child starts with every signal at its
// default, as from a shell, and with `file_size_limit` when given.
Child Start(const std::vector<std::string>& args, Stdout stdout_kind,
            std::optional<rlim_t> file_size_limit = std::nullopt) {
    std::vector<std::string> words = {TARVIX_CLI};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (stdout_kind == Stdout::kPipe || stdout_kind == Stdout::kClosedPipe) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    if (stdout_kind == Stdout::kClosedPipe) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        switch (stdout_kind) {
            case Stdout::kPipe:
            case Stdout::kClosedPipe:
                ::dup2(out_pipe[1], 1);
                break;
            case Stdout::kClosed:
                ::close(1);
                break;
            case Stdout::kDevFull:
            case Stdout::kDevNull: {
                const int fd =
                    ::open(stdout_kind == Stdout::kDevFull ? "/dev/full" : "/dev/null", O_WRONLY);
                ::dup2(fd, 1);
                break;
            }
        }
        ::dup2(err_pipe[1], 2);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            ::signal(signal_number, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (file_size_limit) {
            const rlimit limit{*file_size_limit, *file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return {pid, out_pipe[0], err_pipe[0]};
}

// Reads `fd` to its end.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// One line from `fd`, without its end; nullopt at end of file or when none
// comes within kPatience.
std::optional<std::string> ReadLine(int fd) {
    std::string line;
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, kPatience) != 1) return std::nullopt;
        char c;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

struct Ending {
    int status;          // raw wait status
    std::string errors;  // what it wrote to standard error
};

Ending Finish(Child& child) {
    const std::string errors = child.err >= 0 ? ReadAll(child.err) : "";
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    return {status, errors};
}

std::vector<std::string> TemporaryFiles(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".tarvix-")) names.push_back(name);
    }
    return names;
}

// ---- Signals that end the run while the temporary file exists ----

class SignalAtSaveTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalAtSaveTest, RemovesTheTemporaryFileAndDiesOfTheSignal) {
    const int signal_number = GetParam();
    TempFolder folder;
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    WriteBytes(out, {7, 7, 7});
    // The signal goes out when the temporary file appears; a larger input
    // gives it longer to arrive before the save is over.
    bool caught = false;
    for (std::size_t size = std::size_t{32} << 20; !caught && size <= (std::size_t{128} << 20);
         size *= 2) {
        WriteBytes(in, Bytes(size, 0x9B));
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.Path().c_str(), IN_CREATE), 0);
        Child child = Start({"--", in, out}, Stdout::kDevNull);
        ASSERT_GT(child.pid, 0);
        bool sent = false;
        alignas(inotify_event) char events[4096];
        while (!sent) {
            pollfd wait{watch, POLLIN, 0};
            if (::poll(&wait, 1, kPatience) != 1) break;
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got && !sent;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string_view(event->name).starts_with(".tarvix-")) {
                    ::kill(child.pid, signal_number);
                    sent = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::close(watch);
        const Ending ending = Finish(child);
        ASSERT_TRUE(sent) << "no temporary file appeared";
        EXPECT_TRUE(TemporaryFiles(folder).empty());
        if (WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) continue;  // too late
        caught = true;
        ASSERT_TRUE(WIFSIGNALED(ending.status)) << ending.status << ending.errors;
        EXPECT_EQ(WTERMSIG(ending.status), signal_number);
        // Killed before or after the rename: the old output or the whole new one.
        const auto size_now = fs::file_size(out);
        EXPECT_TRUE(size_now == 3 || size_now == size) << size_now;
    }
    EXPECT_TRUE(caught) << "every save ended before the signal arrived";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtSaveTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         ::tarvix::testing::CaseNamesBy([](int signal) {
                             return sigabbrev_np(signal);
                         }));

// A file size limit is a failed save like a full disk, not a kill.
TEST(CliProcess, FileSizeLimitFailsTheSaveAndLeavesNothing) {
    TempFolder folder;
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    WriteBytes(in, Bytes(1 << 16, 0x9B));
    WriteBytes(out, {7, 7, 7});
    Child child = Start({in, out}, Stdout::kDevNull, rlim_t{4096});
    ASSERT_GT(child.pid, 0);
    const Ending ending = Finish(child);
    ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
    EXPECT_EQ(WEXITSTATUS(ending.status), 1);
    EXPECT_EQ(ending.errors, "Cannot save " + out + "!\nFile too large\n");
    EXPECT_EQ(ReadBytes(out), (Bytes{7, 7, 7}));
    EXPECT_TRUE(TemporaryFiles(folder).empty());
}

// ---- A log that cannot be written never stops the save ----

struct LogCase {
    const char* name;
    Stdout stdout_kind;
    const char* reason;
};

void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

class LogFailureTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogFailureTest, SaveGoesOnAndTheStatusSaysSo) {
    TempFolder folder;
    const auto in = folder.File("in.bin"), out = folder.File("out.bin");
    WriteBytes(in, kProgram);
    Child child = Start({in, out}, GetParam().stdout_kind);
    ASSERT_GT(child.pid, 0);
    const Ending ending = Finish(child);
    ASSERT_TRUE(WIFEXITED(ending.status)) << "ended by signal " << WTERMSIG(ending.status);
    EXPECT_EQ(WEXITSTATUS(ending.status), 3);
    EXPECT_EQ(ending.errors,
              std::string("tarvix-cli: the log could not be written: ") + GetParam().reason + "\n");
    // A closed standard output must not have handed its number to the output.
    EXPECT_EQ(ReadBytes(out), kPatched);
    EXPECT_TRUE(TemporaryFiles(folder).empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, LogFailureTest, ::testing::Values(
    LogCase{"ClosedPipe", Stdout::kClosedPipe, "Broken pipe"},
    LogCase{"ClosedStdout", Stdout::kClosed, "Bad file descriptor"},
    LogCase{"FullDevice", Stdout::kDevFull, "No space left on device"}), ::tarvix::testing::CaseName());
// clang-format on

// ---- The log arrives while the run is still going ----

// The input and the output are FIFOs nobody has opened yet, so the run blocks
// first at the load and then at the save. Each line logged before a block has
// to arrive while the run waits there, without any help from the reader.
TEST(CliProcess, LogLinesArriveWhileTheRunWaits) {
    TempFolder folder;
    const auto in = folder.File("in.fifo"), out = folder.File("out.fifo");
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    Child child = Start({in, out}, Stdout::kPipe);
    ASSERT_GT(child.pid, 0);

    EXPECT_EQ(ReadLine(child.out), "Reading input file: " + in);
    {
        // Opens only beside a reader, so a run that died cannot hang the test.
        int writer = -1;
        for (int waited = 0; writer < 0 && waited < kPatience; waited += 10) {
            writer = ::open(in.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0) ::usleep(10000);
        }
        if (writer < 0) ::kill(child.pid, SIGKILL);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, kProgram.data(), kProgram.size()),
                  static_cast<ssize_t>(kProgram.size()));
        ::close(writer);
    }
    std::vector<std::string> lines;
    while (auto line = ReadLine(child.out)) {
        lines.push_back(*line);
        if (line->starts_with("Writing output file: ")) break;
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Found FLD ST(0),ST(0)", "Found FSTP [EBP-8]",
                                        "Removed 2 FWAITs.", "Writing output file: " + out}));
    if (lines.empty() || !lines.back().starts_with("Writing output file: ")) {
        ::kill(child.pid, SIGKILL);
        Finish(child);
        FAIL() << "the log stopped before the save";
    }
    const Bytes written = ReadBytes(out);
    EXPECT_EQ(ReadLine(child.out), "Done.");
    const Ending ending = Finish(child);
    EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) << ending.errors;
    EXPECT_EQ(written, kPatched);
    EXPECT_TRUE(fs::is_fifo(out));
}

// ---- A listing whose standard output cannot be written ----

// A PE file whose import listing (about 200 KiB) is larger than a pipe and
// stdio's buffer, so that writes fail while the listing is still being made.
Bytes ManyImports() {
    pe::fixture::ImportDescriptor library{"KERNEL32.dll", {}};
    for (int i = 0; i < 8000; ++i)
        library.entries.push_back({"ImportedFunction" + std::to_string(i), 0});
    return pe::fixture::PEBuilder().Import(library).Build();
}

struct ListingCase {
    const char* name;
    Stdout stdout_kind;
    const char* reason;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class ListingWriteFailureTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingWriteFailureTest, SaysSoOnceAndEndsWithStatus3) {
    TempFolder folder;
    const auto in = folder.File("in.dll");
    WriteBytes(in, ManyImports());
    for (const char* listing : {"--headers", "--imports"}) {
        Child child = Start({listing, in}, GetParam().stdout_kind);
        ASSERT_GT(child.pid, 0);
        const Ending ending = Finish(child);
        ASSERT_TRUE(WIFEXITED(ending.status)) << "ended by signal " << WTERMSIG(ending.status);
        EXPECT_EQ(WEXITSTATUS(ending.status), 3) << listing;
        EXPECT_EQ(ending.errors, std::string("tarvix-cli: the listing could not be written: ") +
                                     GetParam().reason + "\n")
            << listing;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ListingWriteFailureTest, ::testing::Values(
    ListingCase{"ClosedStdout", Stdout::kClosed, "Bad file descriptor"},
    ListingCase{"FullDevice", Stdout::kDevFull, "No space left on device"}), ::tarvix::testing::CaseName());
// clang-format on

// As `| head -1` leaves it: the reader reads one line and goes.
TEST(CliProcess, ListingIntoAClosedPipeEndsQuietly) {
    TempFolder folder;
    const auto in = folder.File("in.dll");
    WriteBytes(in, ManyImports());
    Child child = Start({"--imports", in}, Stdout::kPipe);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(ReadLine(child.out), "KERNEL32.dll");
    ::close(child.out);
    child.out = -1;
    const Ending ending = Finish(child);
    EXPECT_TRUE(WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == SIGPIPE)
        << "status " << ending.status;
    EXPECT_EQ(ending.errors, "");
}

// Where SIGPIPE is ignored, the closed pipe is a failed write instead: quiet
// too, with status 3.
TEST(CliProcess, ListingIntoAClosedPipeWithSigpipeIgnoredEndsQuietly) {
    TempFolder folder;
    const auto in = folder.File("in.dll");
    WriteBytes(in, ManyImports());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    std::FILE* out = ::fdopen(ends[1], "w");
    std::FILE* err = std::tmpfile();
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args = {"--imports", in};
    const int status = RunCli(args, out, err);
    std::signal(SIGPIPE, previous);
    std::fclose(out);
    std::rewind(err);
    char text[256] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, err), 0u) << text;
    std::fclose(err);
    EXPECT_EQ(status, 3);
}

}  // namespace
}  // namespace tarvix::cli
