// Loads and saves on files that are not plain regular files: sizes the
// system reports wrongly or not at all, endless input, devices, FIFOs and
// sockets as outputs, and the temporary file's permission bits; and the save
// begun early (EarlySave): the output holds exactly the final bytes, and
// every failure, and every change to the output's path between the start
// and the end, ends as the ordinary save ends, with nothing left beside it.
#include "file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "file_access_posix.h"
#include "test_support.h"

namespace tarvix {
namespace {

using testing::Bytes;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;

Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

TCodeImage ImageOf(const Bytes& bytes) {
    return TCodeImage(bytes.begin(), bytes.end());
}

Bytes BytesOf(const TCodeImage& image) {
    return Bytes(image.begin(), image.end());
}

// Writes `bytes` into the FIFO at `path` from a thread of its own, in small
// pieces, then closes it.
std::thread FeedFifo(const std::string& path, Bytes bytes) {
    return std::thread([path, bytes = std::move(bytes)] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put =
                ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 3000));
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        ::close(fd);
    });
}

// Writes into the FIFO until its reader goes away.
std::thread FeedFifoForever(const std::string& path) {
    return std::thread([path] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        const Bytes block(1 << 16, 0x9B);
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    });
}

class FileAccessTest : public ::testing::Test {
public:
    // A reader that leaves must not end the test process through SIGPIPE.
    void SetUp() override { old_pipe_handler_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, old_pipe_handler_); }

    std::string MakeFifo(const std::string& name) {
        const std::string path = folder.File(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    TempFolder folder;

private:
    void (*old_pipe_handler_)(int) = SIG_DFL;
};

// ---- Loads: the image is exactly the bytes the file delivered. ----

struct Source {
    std::string path;
    Bytes expected;
    std::thread feeder;  // joined after the load, when the source needs one
};

struct LoadCase {
    const char* name;
    std::function<std::optional<Source>(FileAccessTest&)> make;  // nullopt: not here
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadKindTest : public FileAccessTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadKindTest, ImageIsExactlyWhatTheFileDelivered) {
    auto source = GetParam().make(*this);
    if (!source) GTEST_SKIP() << "no such file on this machine";
    // Left over from an earlier, larger load: none of it may survive.
    TCodeImage image = ImageOf(Bytes(300000, 0xEE));
    const bool loaded = files::LoadWholeFile(source->path, image);
    if (source->feeder.joinable()) source->feeder.join();
    ASSERT_TRUE(loaded) << files::LastFailureReason();
    EXPECT_EQ(BytesOf(image), source->expected);
}

std::optional<Source> KernelFile(const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        const Bytes bytes = ReadBytes(path);
        if (!bytes.empty()) return Source{path, bytes, {}};
    }
    return std::nullopt;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, LoadKindTest, ::testing::Values(
    LoadCase{"RegularFile", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.folder.File("in.bin");
        WriteBytes(path, Pattern(100000));
        return Source{path, Pattern(100000), {}};
    }},
    // Reports size 0: more than one probe's worth, so the image has to grow.
    LoadCase{"FifoFedByAThread", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.MakeFifo("in.fifo");
        return Source{path, Pattern(200000), FeedFifo(path, Pattern(200000))};
    }},
    // Images get their memory three ways by size: from the heap, made
    // present at once from 64 KiB, and as whole huge pages from 1 MiB.
    LoadCase{"RegularFileJustBelowAMegabyte", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.folder.File("in.bin");
        WriteBytes(path, Pattern((1 << 20) - 1));
        return Source{path, Pattern((1 << 20) - 1), {}};
    }},
    LoadCase{"RegularFileOfAMegabyte", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.folder.File("in.bin");
        WriteBytes(path, Pattern(1 << 20));
        return Source{path, Pattern(1 << 20), {}};
    }},
    LoadCase{"RegularFileJustOverTwoMegabytes", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.folder.File("in.bin");
        WriteBytes(path, Pattern((2 << 20) + 1));
        return Source{path, Pattern((2 << 20) + 1), {}};
    }},
    // Grows from the heap into huge pages, and from one mapping into a larger.
    LoadCase{"FifoGrowingPastAMegabyte", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.MakeFifo("in.fifo");
        return Source{path, Pattern((5 << 20) + 7), FeedFifo(path, Pattern((5 << 20) + 7))};
    }},
    LoadCase{"EmptyFifo", [](FileAccessTest& fixture) -> std::optional<Source> {
        const auto path = fixture.MakeFifo("in.fifo");
        return Source{path, {}, FeedFifo(path, {})};
    }},
    // What /dev/stdin is when standard input is a pipe.
    LoadCase{"PipeThroughProcFd", [](FileAccessTest&) -> std::optional<Source> {
        int ends[2];
        if (::pipe(ends) != 0) return std::nullopt;
        std::thread feeder([ends, bytes = Pattern(70000)] {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t put = ::write(ends[1], bytes.data() + done, bytes.size() - done);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            ::close(ends[1]);
        });
        // The load opens its own descriptor; this one goes once the feeder is done.
        std::thread closer([ends, feeder = std::move(feeder)]() mutable {
            feeder.join();
            ::close(ends[0]);
        });
        return Source{"/proc/self/fd/" + std::to_string(ends[0]), Pattern(70000),
                      std::move(closer)};
    }},
    // Reports size 0, holds text.
    LoadCase{"ProcFile", [](FileAccessTest&) { return KernelFile({"/proc/version"}); }},
    // Reports 4096 bytes, holds a few: what a file that shrinks after its size
    // was taken looks like to the load, without a race to arrange.
    LoadCase{"SysFile", [](FileAccessTest&) {
        return KernelFile({"/sys/kernel/mm/transparent_hugepage/enabled",
                           "/sys/kernel/profiling", "/sys/power/state"});
    }}), ::tarvix::testing::CaseName());
// clang-format on

// ---- Loads: too much input ends in a failure, not in memory exhaustion. ----

struct LimitCase {
    const char* name;
    std::int64_t delivered;  // -1: endless
    bool loads;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadLimitTest : public FileAccessTest, public ::testing::WithParamInterface<LimitCase> {};

constexpr std::int64_t kTestLimit = 300000;

TEST_P(LoadLimitTest, StopsPastTheLimit) {
    const auto path = MakeFifo("in.fifo");
    std::thread feeder =
        GetParam().delivered < 0
            ? FeedFifoForever(path)
            : FeedFifo(path, Pattern(static_cast<std::size_t>(GetParam().delivered)));
    TCodeImage image = ImageOf({1, 2, 3});
    const bool loaded = files::LoadWholeFileUpTo(path, image, kTestLimit);
    feeder.join();
    EXPECT_EQ(loaded, GetParam().loads);
    if (GetParam().loads) {
        EXPECT_EQ(BytesOf(image), Pattern(static_cast<std::size_t>(GetParam().delivered)));
    } else {
        EXPECT_EQ(files::LastFailureReason(), "The file holds more than 300000 bytes");
        EXPECT_TRUE(image.empty());
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, LoadLimitTest, ::testing::Values(
    LimitCase{"ExactlyTheLimit", kTestLimit, true},
    LimitCase{"OneByteMore", kTestLimit + 1, false},
    LimitCase{"Endless", -1, false}), ::tarvix::testing::CaseName());
// clang-format on

TEST_F(FileAccessTest, DevZeroStopsAtTheLimit) {
    TCodeImage image;
    EXPECT_FALSE(files::LoadWholeFileUpTo("/dev/zero", image, kTestLimit));
    EXPECT_EQ(files::LastFailureReason(), "The file holds more than 300000 bytes");
    EXPECT_TRUE(image.empty());
}

// The real limit, on a sparse file that claims more: refused before a read.
TEST_F(FileAccessTest, RegularFileOverTwoGibibytesFailsAtOnce) {
    const auto path = folder.File("huge.bin");
    WriteBytes(path, {});
    ASSERT_EQ(::truncate(path.c_str(), off_t{2147483648}), 0);
    TCodeImage image = ImageOf({1, 2, 3});
    EXPECT_FALSE(files::LoadWholeFile(path, image));
    EXPECT_EQ(files::LastFailureReason(), "The file holds more than 2147483647 bytes");
    EXPECT_EQ(BytesOf(image), (Bytes{1, 2, 3}));
}

TEST_F(FileAccessTest, FailuresSayWhy) {
    TCodeImage image;
    EXPECT_FALSE(files::LoadWholeFile(folder.File("missing"), image));
    EXPECT_EQ(files::LastFailureReason(), "No such file or directory");
    EXPECT_FALSE(files::LoadWholeFile(folder.Path().string(), image));
    EXPECT_EQ(files::LastFailureReason(), "Is a directory");
    EXPECT_FALSE(files::ReplaceWholeFile(folder.File("no/such/out"), Bytes{1}));
    EXPECT_EQ(files::LastFailureReason(), "No such file or directory");
    EXPECT_TRUE(files::LoadWholeFile("/proc/version", image));
    EXPECT_EQ(files::LastFailureReason(), "");
}

// ---- Saves: what happens to an output that is not a regular file. ----

enum class Kind { kCharacterDevice, kBlockDevice, kFifo, kSocket, kLink };

Kind KindOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Kind::kLink;
    if (S_ISLNK(info.st_mode)) return Kind::kLink;
    if (S_ISCHR(info.st_mode)) return Kind::kCharacterDevice;
    if (S_ISBLK(info.st_mode)) return Kind::kBlockDevice;
    if (S_ISFIFO(info.st_mode)) return Kind::kFifo;
    return Kind::kSocket;
}

// A private copy of a device node, or nullopt where nodes cannot be made
// (no privilege) or used (a folder mounted without devices).
std::optional<std::string> MakeNode(const TempFolder& folder, const char* name, mode_t kind,
                                    unsigned major, unsigned minor) {
    const std::string path = folder.File(name);
    if (::mknod(path.c_str(), kind | 0666, makedev(major, minor)) != 0) return std::nullopt;
    if (S_ISCHR(kind)) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return std::nullopt;
        ::close(fd);
    }
    return path;
}

struct SaveCase {
    const char* name;
    // Makes the output; nullopt when this machine cannot.
    std::function<std::optional<std::string>(FileAccessTest&)> make;
    bool saves;
    const char* reason;  // when it fails
    Kind kind_after;     // of the path given as the output
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveKindTest : public FileAccessTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveKindTest, NeverRenamesOverIt) {
    const auto output = GetParam().make(*this);
    if (!output) GTEST_SKIP() << "cannot make device nodes here";
    const Bytes bytes = Pattern(100000);
    EXPECT_EQ(files::ReplaceWholeFile(*output, bytes), GetParam().saves);
    if (!GetParam().saves) {
        EXPECT_EQ(files::LastFailureReason(), GetParam().reason);
    }
    EXPECT_EQ(KindOf(*output), GetParam().kind_after);
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvix-"));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, SaveKindTest, ::testing::Values(
    SaveCase{"NullDevice", [](FileAccessTest& fixture) {
        return MakeNode(fixture.folder, "null", S_IFCHR, 1, 3);
    }, true, "", Kind::kCharacterDevice},
    SaveCase{"FullDevice", [](FileAccessTest& fixture) {
        return MakeNode(fixture.folder, "full", S_IFCHR, 1, 7);
    }, false, "No space left on device", Kind::kCharacterDevice},
    // A disk: never written, never opened.
    SaveCase{"BlockDevice", [](FileAccessTest& fixture) {
        return MakeNode(fixture.folder, "disk", S_IFBLK, 7, 0);
    }, false, "Not a regular file, a character device or a FIFO", Kind::kBlockDevice},
    SaveCase{"Socket", [](FileAccessTest& fixture) -> std::optional<std::string> {
        const auto path = fixture.folder.File("socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return std::nullopt;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!bound) return std::nullopt;
        return path;
    }, false, "Not a regular file, a character device or a FIFO", Kind::kSocket},
    SaveCase{"LinkToADevice", [](FileAccessTest& fixture) -> std::optional<std::string> {
        const auto node = MakeNode(fixture.folder, "null", S_IFCHR, 1, 3);
        if (!node) return std::nullopt;
        fs::create_symlink(*node, fixture.folder.File("link"));
        return fixture.folder.File("link");
    }, true, "", Kind::kLink}), ::tarvix::testing::CaseName());
// clang-format on

// A FIFO gets the bytes as a shell redirection would give them.
TEST_F(FileAccessTest, FifoOutputIsWrittenInto) {
    const auto path = MakeFifo("out.fifo");
    const Bytes bytes = Pattern(200000);
    Bytes received;
    std::thread reader([&] { received = ReadBytes(path); });
    EXPECT_TRUE(files::ReplaceWholeFile(path, bytes)) << files::LastFailureReason();
    reader.join();
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(KindOf(path), Kind::kFifo);
}

// A FIFO whose reader leaves early is a failed save, not the end of the process.
TEST_F(FileAccessTest, FifoReaderLeavingFailsTheSave) {
    std::signal(SIGPIPE, SIG_DFL);  // the save itself must keep SIGPIPE away
    const auto path = MakeFifo("out.fifo");
    std::thread reader([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(fd, &byte, 1);
        ::close(fd);
    });
    EXPECT_FALSE(files::ReplaceWholeFile(path, Pattern(1 << 20)));
    reader.join();
    EXPECT_EQ(files::LastFailureReason(), "Broken pipe");
}

// ---- Saves: the temporary file is created with the bits it needs. ----

struct ModeCase {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << std::oct << "umask " << c.umask << " existing ";
    if (c.existing) {
        *os << *c.existing;
    } else {
        *os << "none";
    }
}

class SaveModeTest : public FileAccessTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SaveModeTest, OutputGetsItsBits) {
    const auto path = folder.File("out.bin");
    if (GetParam().existing) {
        WriteBytes(path, {1});
        ASSERT_EQ(::chmod(path.c_str(), *GetParam().existing), 0);
    }
    const mode_t old_mask = ::umask(GetParam().umask);
    const bool saved = files::ReplaceWholeFile(path, Bytes{2});
    const mode_t mask_after = ::umask(old_mask);
    ASSERT_TRUE(saved) << files::LastFailureReason();
    EXPECT_EQ(mask_after, GetParam().umask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SaveModeTest, ::testing::Values(
    ModeCase{022, std::nullopt, 0644},
    ModeCase{077, std::nullopt, 0600},
    ModeCase{027, std::nullopt, 0640},
    ModeCase{022, 0666, 0666},   // bits the umask would take stay
    ModeCase{077, 0751, 0751},
    ModeCase{022, 04755, 04755},  // set-user-ID survives the change of owner and the write
    ModeCase{022, 02755, 02755}
), ::tarvix::testing::CaseName());
// clang-format on

// ---- Large inputs: the image follows the file until a run writes to it. ----

// Large enough for the image to be mapped from its file rather than read.
constexpr std::size_t kMappedSize = std::size_t{33} << 20;

TEST_F(FileAccessTest, LargeInputPatchedInMemoryOnly) {
    const auto input = folder.File("in.bin");
    const auto output = folder.File("out.bin");
    const Bytes original = Pattern(kMappedSize);
    WriteBytes(input, original);
    TCodeImage image = ImageOf(Bytes(5000, 0xEE));
    ASSERT_TRUE(files::LoadWholeFile(input, image)) << files::LastFailureReason();
    ASSERT_EQ(BytesOf(image), original);

    Bytes patched = original;
    for (const std::size_t at : {std::size_t{0}, kMappedSize / 2 + 3, kMappedSize - 1}) {
        image[at] = 0x90;
        patched[at] = 0x90;
    }
    ASSERT_TRUE(files::ReplaceWholeFile(output, image)) << files::LastFailureReason();
    EXPECT_EQ(ReadBytes(output), patched);
    EXPECT_EQ(ReadBytes(input), original);

    // The next load starts from the file again, not from the patched image;
    // a second image meanwhile reads its own copy.
    TCodeImage other;
    ASSERT_TRUE(files::LoadWholeFile(output, other)) << files::LastFailureReason();
    ASSERT_TRUE(files::LoadWholeFile(input, image)) << files::LastFailureReason();
    EXPECT_EQ(BytesOf(image), original);
    EXPECT_EQ(BytesOf(other), patched);
    // Saved over its own input: the image holds the input as it was loaded.
    ASSERT_TRUE(files::ReplaceWholeFile(input, image)) << files::LastFailureReason();
    EXPECT_EQ(ReadBytes(input), original);
}

// ---- Saves with a patch: the bytes as they would be with the patch written in. ----

constexpr std::uint8_t kPatchValue = 0x90;

Bytes Patched(Bytes bytes, const std::vector<std::uint32_t>& offsets) {
    for (const std::uint32_t offset : offsets) bytes[offset] = kPatchValue;
    return bytes;
}

std::vector<std::uint32_t> EveryNth(std::uint32_t step, std::uint32_t below) {
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t offset = 0; offset < below; offset += step) offsets.push_back(offset);
    return offsets;
}

struct PatchCase {
    const char* name;
    std::size_t size;
    std::size_t largest_write;  // 0: the usual pieces
    std::vector<std::uint32_t> offsets;
};

void PrintTo(const PatchCase& c, std::ostream* os) {
    *os << c.name;
}

class PatchedSaveTest : public FileAccessTest, public ::testing::WithParamInterface<PatchCase> {
public:
    void TearDown() override {
        files::SetLargestWriteForTesting(0);
        FileAccessTest::TearDown();
    }
};

TEST_P(PatchedSaveTest, OutputHoldsThePatchedBytes) {
    const PatchCase& c = GetParam();
    const auto output = folder.File("out.bin");
    WriteBytes(output, {1, 2, 3});
    const Bytes bytes = Pattern(c.size);
    const TImagePatch patch{c.offsets, kPatchValue};
    files::SetLargestWriteForTesting(c.largest_write);
    ASSERT_TRUE(files::ReplaceWholeFile(output, bytes, patch)) << files::LastFailureReason();
    const Bytes expected = Patched(bytes, c.offsets);
    EXPECT_EQ(ReadBytes(output), expected);
    if (!c.offsets.empty()) {
        EXPECT_NE(expected, bytes);  // the patch shows
    }
    EXPECT_EQ(bytes, Pattern(c.size));  // and was never written into them
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PatchedSaveTest, ::testing::Values(
    PatchCase{"NoPatch", 5000, 0, {}},
    PatchCase{"FirstAndLastByte", 10000, 0, {0, 9999}},
    PatchCase{"OnlyByte", 1, 0, {0}},
    PatchCase{"EachSideOfPieceBorders", 100, 7, {0, 6, 7, 13, 14, 15, 20, 21, 27, 98, 99}},
    PatchCase{"OneBytePieces", 50, 1, {0, 1, 2, 25, 48, 49}},
    PatchCase{"RunAcrossPageBorders", 10000, 4096, {4094, 4095, 4096, 4097, 8191, 8192, 9999}},
    // More segments than one writev takes, within one piece.
    PatchCase{"EveryByte", 3000, 0, EveryNth(1, 3000)},
    PatchCase{"ManySparse", 1 << 20, 0, EveryNth(700, 1 << 20)},
    PatchCase{"ManySparseInOddPieces", 1 << 20, 65537, EveryNth(333, 1 << 20)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });
// clang-format on

TEST_F(FileAccessTest, PatchedSaveIntoAFifo) {
    const auto path = MakeFifo("out.fifo");
    const Bytes bytes = Pattern(200000);
    const TImagePatch patch{{0, 65535, 65536, 199999}, kPatchValue};
    Bytes received;
    std::thread reader([&] { received = ReadBytes(path); });
    EXPECT_TRUE(files::ReplaceWholeFile(path, bytes, patch)) << files::LastFailureReason();
    reader.join();
    EXPECT_EQ(received, Patched(bytes, patch.offsets));
}

// A write that fails part way through the patched bytes (the file size
// limit, as a full disk would) leaves the old output and nothing beside it.
TEST_F(FileAccessTest, PatchedSaveFailingMidwayLeavesTheOldOutput) {
    const auto output = folder.File("out.bin");
    WriteBytes(output, {7, 7, 7});
    const TImagePatch patch{EveryNth(1000, 1 << 20), kPatchValue};
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    files::SetLargestWriteForTesting(4096);
    const bool saved = files::ReplaceWholeFile(output, Pattern(1 << 20), patch);
    files::SetLargestWriteForTesting(0);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(files::LastFailureReason(), "File too large");
    EXPECT_EQ(ReadBytes(output), (Bytes{7, 7, 7}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

// A mapped image saved with a patch: the output is exact, and the image and
// its file keep their bytes, so no page of the mapping was written.
TEST_F(FileAccessTest, MappedImageSavedWithAPatch) {
    const auto input = folder.File("in.bin");
    const auto output = folder.File("out.bin");
    const Bytes original = Pattern(kMappedSize);
    WriteBytes(input, original);
    TCodeImage image;
    ASSERT_TRUE(files::LoadWholeFile(input, image)) << files::LastFailureReason();
    ASSERT_TRUE(SharesPagesWithFile(image));
    constexpr std::uint32_t kPiece = 4 << 20;
    const std::uint32_t last = static_cast<std::uint32_t>(kMappedSize - 1);
    const TImagePatch patch{{0, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, last}, kPatchValue};
    ASSERT_TRUE(files::ReplaceWholeFile(output, image, patch)) << files::LastFailureReason();
    EXPECT_TRUE(ReadBytes(output) == Patched(original, patch.offsets));
    // Compared as memory: copying 33 MiB out of the image byte by byte is
    // slow in the sanitised build.
    ASSERT_EQ(image.size(), original.size());
    EXPECT_EQ(std::memcmp(image.data(), original.data(), original.size()), 0);
    EXPECT_TRUE(SharesPagesWithFile(image));
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::string& path)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class InputChangeTest : public FileAccessTest, public ::testing::WithParamInterface<ChangeCase> {};

// A file changed between the load and the save may have given the image
// bytes of two versions: the save refuses it and leaves the output alone.
TEST_P(InputChangeTest, SaveRefusesTheImage) {
    const auto input = folder.File("in.bin");
    const auto output = folder.File("out.bin");
    WriteBytes(input, Pattern(kMappedSize));
    WriteBytes(output, {1, 2, 3});
    TCodeImage image;
    ASSERT_TRUE(files::LoadWholeFile(input, image)) << files::LastFailureReason();
    image[5] = 0x90;

    GetParam().change(input);
    // Every byte of the image can still be read (a cut-short file reads as zeros).
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < image.size(); i += 1000) sum += image[i];
    sum += image.back();

    EXPECT_FALSE(files::ReplaceWholeFile(output, image)) << sum;
    EXPECT_EQ(files::LastFailureReason(), "The input file changed during the run");
    EXPECT_EQ(ReadBytes(output), (Bytes{1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2);
}

// Moves the file's modification time well away from the load's, so that a
// coarse file-system clock cannot hide the change.
void MarkModified(const std::string& path) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Changes, InputChangeTest, ::testing::Values(
    ChangeCase{"CutShort", [](const std::string& path) {
        ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 20), 0);
    }},
    ChangeCase{"CutToNothing", [](const std::string& path) {
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }},
    ChangeCase{"Grown", [](const std::string& path) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMappedSize + 1)), 0);
    }},
    ChangeCase{"WrittenTo", [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::uint8_t bytes[4] = {0x9B, 0x9B, 0x9B, 0x9B};
        EXPECT_EQ(::pwrite(fd, bytes, sizeof bytes, 12345), 4);
        ::close(fd);
        MarkModified(path);
    }}
), ::tarvix::testing::CaseName());
// clang-format on

// ---- The save begun early. ----

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- The output holds the final bytes. ----

struct BytesCase {
    const char* name;
    std::size_t size;
    bool output_exists;
    std::vector<std::uint32_t> rewritten;  // bytes changed in the image after Release
    std::vector<std::uint32_t> patched;    // bytes the patch lays over it
};

class EarlySaveBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(EarlySaveBytesTest, OutputIsTheFinalBytes) {
    const BytesCase& c = GetParam();
    TempFolder folder;
    const auto output = folder.File("out.bin");
    if (c.output_exists) WriteBytes(output, {1, 2, 3});
    TCodeImage image;
    const Bytes original = Pattern(c.size);
    image.assign(original.begin(), original.end());

    files::EarlySave save(output, image);
    save.Release();
    Bytes expected = original;
    for (const std::uint32_t at : c.rewritten) {
        image[at] = static_cast<std::uint8_t>(~image[at]);
        expected[at] = image[at];
    }
    const TImagePatch patch{c.patched, kPatchValue};
    for (const std::uint32_t at : c.patched) expected[at] = kPatchValue;
    std::set<std::uint32_t> changed(c.rewritten.begin(), c.rewritten.end());
    changed.insert(c.patched.begin(), c.patched.end());

    ASSERT_TRUE(save.Finish(image, patch, {changed.begin(), changed.end()}))
        << files::LastFailureReason();
    EXPECT_TRUE(ReadBytes(output) == expected);
    EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"out.bin"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, EarlySaveBytesTest, ::testing::Values(
    BytesCase{"NoChanges", 100000, true, {}, {}},
    BytesCase{"NoChangesNewOutput", 100000, false, {}, {}},
    BytesCase{"FirstAndLastByte", 100000, true, {0, 99999}, {}},
    BytesCase{"FirstAndLastBytePatched", 100000, false, {}, {0, 99999}},
    BytesCase{"OnlyByte", 1, true, {0}, {}},
    // Rewritten and patched bytes side by side, across page borders, some
    // pages apart and some within one.
    BytesCase{"Mixed", 50000, true, {4, 4095, 4096, 20000, 49999}, {0, 4097, 8190, 30000}},
    // More than one write call takes in segments: every other byte patched.
    BytesCase{"ManyDense", 1 << 16, true, {}, EveryNth(2, 1 << 16)},
    BytesCase{"ManySparse", 1 << 22, true, EveryNth(4999, 1 << 22), EveryNth(7001, 1 << 22)}),
    ::tarvix::testing::CaseName());
// clang-format on

// A mapped image: its pages are read by the thread, never written.
TEST(EarlySaveTest, MappedImage) {
    TempFolder folder;
    const auto input = folder.File("in.bin"), output = folder.File("out.bin");
    const Bytes original = Pattern(kMappedSize);
    WriteBytes(input, original);
    TCodeImage image;
    ASSERT_TRUE(files::LoadWholeFile(input, image));
    ASSERT_TRUE(SharesPagesWithFile(image));
    files::EarlySave save(output, image);
    const auto last = static_cast<std::uint32_t>(kMappedSize - 1);
    const TImagePatch patch{{0, 1 << 22, last}, kPatchValue};
    ASSERT_TRUE(save.Finish(image, patch, patch.offsets)) << files::LastFailureReason();
    Bytes expected = original;
    for (const std::uint32_t at : patch.offsets) expected[at] = kPatchValue;
    EXPECT_TRUE(ReadBytes(output) == expected);
    EXPECT_EQ(std::memcmp(image.data(), original.data(), original.size()), 0);
}

// ---- Failures and changes: the same end as the ordinary save's. ----

struct FailureCase {
    const char* name;
    // Makes the output's path in `folder` before the save starts; answers the path.
    std::function<std::string(const TempFolder& folder)> before;
    // Done between the start and Finish.
    std::function<void(const std::string& output)> meanwhile = [](const std::string&) {};
};

// What a save leaves: its answer, its reason, and the folder.
struct Outcome {
    bool saved;
    std::string reason;
    std::vector<std::string> names;
    std::optional<Bytes> output;  // when it is a regular file
    mode_t bits = 0;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.saved ? "saved" : "failed: " + o.reason) << ", " << o.names.size() << " names";
}

Outcome OutcomeOf(bool saved, const TempFolder& folder, const std::string& output) {
    Outcome outcome{saved, saved ? "" : files::LastFailureReason(), Names(folder.Path()), {}, 0};
    struct stat info {};
    if (::stat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        outcome.output = ReadBytes(output);
        outcome.bits = info.st_mode & 07777;
    }
    return outcome;
}

// The file size limit in force while it lives; the signal it raises is left
// at its default, so that a write that met the limit outside the save's own
// handling would end the test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t largest) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = largest;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

class EarlySaveFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EarlySaveFailureTest, EndsAsTheOrdinarySave) {
    const FailureCase& c = GetParam();
    const Bytes bytes = Pattern(1 << 18);
    const TImagePatch patch{{0, 1000, (1 << 18) - 1}, kPatchValue};

    TempFolder ordinary_folder;
    const std::string ordinary_output = c.before(ordinary_folder);
    c.meanwhile(ordinary_output);
    const bool ordinary_saved = files::ReplaceWholeFile(ordinary_output, bytes, patch);
    const Outcome ordinary = OutcomeOf(ordinary_saved, ordinary_folder, ordinary_output);

    TempFolder early_folder;
    const std::string early_output = c.before(early_folder);
    TCodeImage image(bytes.begin(), bytes.end());
    bool early_saved = false;
    {
        files::EarlySave save(early_output, image);
        save.Release();
        c.meanwhile(early_output);
        early_saved = save.Finish(image, patch, patch.offsets);
    }
    EXPECT_EQ(OutcomeOf(early_saved, early_folder, early_output), ordinary);
}

// clang-format off
const FailureCase kFailureCases[] = {
    {"Saves", [](const TempFolder& folder) { return folder.File("out.bin"); }},
    {"MissingFolder", [](const TempFolder& folder) { return folder.File("no/such/out.bin"); }},
    {"OutputIsAFolder", [](const TempFolder& folder) {
        fs::create_directory(folder.File("out.bin"));
        return folder.File("out.bin");
    }},
    // As root, the save replaces it.
    {"ReadOnlyOutput", [](const TempFolder& folder) {
        WriteBytes(folder.File("out.bin"), {7});
        ::chmod(folder.File("out.bin").c_str(), 0444);
        return folder.File("out.bin");
    }},
    {"FolderNotWritable", [](const TempFolder& folder) {
        fs::create_directory(folder.File("sub"));
        ::chmod(folder.File("sub").c_str(), 0555);
        return folder.File("sub/out.bin");
    }},
    {"OutputMadeMeanwhile", [](const TempFolder& folder) { return folder.File("out.bin"); },
     [](const std::string& output) {
        WriteBytes(output, {5});
        ::chmod(output.c_str(), 0600);
    }},
    {"OutputGoneMeanwhile", [](const TempFolder& folder) {
        WriteBytes(folder.File("out.bin"), {7});
        ::chmod(folder.File("out.bin").c_str(), 0640);
        return folder.File("out.bin");
    }, [](const std::string& output) { fs::remove(output); }},
    {"OutputBitsChangedMeanwhile", [](const TempFolder& folder) {
        WriteBytes(folder.File("out.bin"), {7});
        return folder.File("out.bin");
    }, [](const std::string& output) { ::chmod(output.c_str(), 0604); }},
    {"OutputReplacedMeanwhile", [](const TempFolder& folder) {
        WriteBytes(folder.File("out.bin"), {7});
        return folder.File("out.bin");
    }, [](const std::string& output) {
        fs::remove(output);
        WriteBytes(output, {8});
        ::chmod(output.c_str(), 0664);
    }},
    {"OutputMadeAFolderMeanwhile", [](const TempFolder& folder) {
        return folder.File("out.bin");
    }, [](const std::string& output) { fs::create_directory(output); }},
    {"FolderGoneMeanwhile", [](const TempFolder& folder) {
        fs::create_directory(folder.File("sub"));
        return folder.File("sub/out.bin");
    }, [](const std::string& output) {
        // The early temporary file is in it: only the ordinary save's own
        // files may be left when it goes, so it goes with all it holds.
        fs::remove_all(fs::path(output).parent_path());
    }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, EarlySaveFailureTest, ::testing::ValuesIn(kFailureCases),
                         ::tarvix::testing::CaseName());

// A write past the file size limit fails on the early thread without ending
// the process; the save then fails as the ordinary one does, with nothing left.
TEST(EarlySaveTest, FileSizeLimitFailsAsTheOrdinarySave) {
    ASSERT_EQ(std::signal(SIGXFSZ, SIG_DFL), SIG_DFL);
    TempFolder folder;
    const auto output = folder.File("out.bin");
    WriteBytes(output, {7, 7, 7});
    const Bytes bytes = Pattern(1 << 18);
    TCodeImage image(bytes.begin(), bytes.end());
    bool saved = true;
    {
        const FileSizeLimit limit(4096);
        files::EarlySave save(output, image);
        saved = save.Finish(image, TImagePatch{{5}, kPatchValue}, {5});
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(files::LastFailureReason(), "File too large");
    EXPECT_EQ(ReadBytes(output), (Bytes{7, 7, 7}));
    EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(std::signal(SIGXFSZ, SIG_DFL), SIG_DFL);  // given back as it was
}

// The work given to run alongside runs once, by the time Release returns: on
// the save's thread when it began, else in Release.
TEST(EarlySaveTest, AlongsideRunsOnceBeforeRelease) {
    TempFolder folder;
    const Bytes bytes = Pattern(1 << 16);
    TCodeImage image(bytes.begin(), bytes.end());
    for (const bool begins : {true, false}) {
        const auto output = folder.File(begins ? "out.bin" : "no/such/out.bin");
        int runs = 0;
        std::thread::id ran_on;
        files::EarlySave save(output, image, [&] {
            ++runs;
            ran_on = std::this_thread::get_id();
        });
        save.Release();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ran_on != std::this_thread::get_id(), begins);
        save.Release();
        EXPECT_EQ(save.Finish(image, TImagePatch{}, {}), begins);
        EXPECT_EQ(runs, 1);
    }
}

// A save that is never finished (the run ended another way) leaves the old
// output and nothing beside it.
TEST(EarlySaveTest, UnfinishedSaveLeavesNothing) {
    TempFolder folder;
    const auto output = folder.File("out.bin");
    WriteBytes(output, {7, 7, 7});
    const Bytes bytes = Pattern(1 << 20);
    TCodeImage image(bytes.begin(), bytes.end());
    { files::EarlySave save(output, image); }
    {
        files::EarlySave save(output, image);
        save.Release();
    }
    EXPECT_EQ(ReadBytes(output), (Bytes{7, 7, 7}));
    EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"out.bin"});
}

// Ending the process (Ctrl+C, kill) while the save waits for the rest of the
// run removes the temporary file, and the process ends by the signal.
TEST(EarlySaveDeathTest, EndingSignalRemovesTheTemporaryFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder;
    const auto output = folder.File("out.bin");
    WriteBytes(output, {7, 7, 7});
    for (const int signal_number : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                const Bytes bytes = Pattern(1 << 20);
                TCodeImage image(bytes.begin(), bytes.end());
                files::EarlySave save(output, image);
                save.Release();
                ::raise(signal_number);
            },
            ::testing::KilledBySignal(signal_number), "");
        EXPECT_EQ(ReadBytes(output), (Bytes{7, 7, 7}));
        EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"out.bin"});
    }
}

}  // namespace
}  // namespace tarvix
