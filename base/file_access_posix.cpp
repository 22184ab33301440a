#include "file_access_posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <system_error>

#include "file_access.h"
#include "file_access_reason.h"

namespace tarvix::files {
namespace {

// Large reads are split so each call stays well inside what read() accepts
// in one go.
constexpr std::size_t kChunk = std::size_t{1} << 30;
// Writes go in pieces of this size: one huge write() copies the whole image
// into the page cache before any of it goes to disk, and runs into the
// kernel's dirty-page throttling, where pieces let writeback start at once
// (a 512 MiB image saves about as fast as dd bs=4M copies it, where one
// write took several times as long).
constexpr std::size_t kWriteChunk = std::size_t{4} << 20;
// What a load reads at a time once the reported size is used up, to learn
// whether the file goes on.
constexpr std::size_t kProbe = std::size_t{64} << 10;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Records the system's reason for `error` and answers the failure.
bool Fail(int error) {
    SetFailureReason(std::generic_category().message(error));
    return false;
}

bool Fail(std::string reason) {
    SetFailureReason(std::move(reason));
    return false;
}

bool FailTooLarge(std::int64_t largest) {
    return Fail("The file holds more than " + std::to_string(largest) + " bytes");
}

// One read() that goes on after an interrupting signal; -1 on failure.
ssize_t ReadSome(int fd, std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, std::min(size, kChunk));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Starts writing the piece [from, to) of the file to disk and waits for the
// piece before it, so the disk works while the next piece is copied and the
// final flush has little left to do. Only a hint: the flush still decides.
void FlushBehind([[maybe_unused]] int fd, [[maybe_unused]] std::size_t from,
                 [[maybe_unused]] std::size_t to) {
#if defined(__linux__)
    ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                      SYNC_FILE_RANGE_WRITE);
    if (from >= kWriteChunk) {
        ::sync_file_range(
            fd, static_cast<off_t>(from - kWriteChunk), kWriteChunk,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
#endif
}

enum class Flush { kAtTheEnd, kBehind };

// Set by tests only: the most one write call takes.
std::size_t largest_write_for_testing = 0;

// The bytes a save writes: an image with a patch laid over it, handed to
// writev() as runs of the image and single bytes of the patch, so that the
// image itself is only read.
class PatchedBytes {
public:
    // What one writev() may take; Linux's IOV_MAX.
    static constexpr int kMostSegments = 1024;

    PatchedBytes(std::span<const std::uint8_t> bytes, const TImagePatch& patch)
        : bytes_(bytes), patch_(patch) {}

    std::size_t Size() const { return bytes_.size(); }

    // Fills `segments` with the bytes from `from` to at most `to`, stopping
    // early when all of them are used; answers how many were filled. `from`
    // never goes back between calls.
    int Gather(std::size_t from, std::size_t to, iovec* segments) {
        const std::vector<std::uint32_t>& offsets = patch_.offsets;
        while (next_ < offsets.size() && offsets[next_] < from) ++next_;
        std::size_t patched = next_;
        int count = 0;
        for (std::size_t at = from; at < to && count < kMostSegments; ++count) {
            if (patched < offsets.size() && offsets[patched] == at) {
                segments[count] = {const_cast<std::uint8_t*>(&patch_.value), 1};
                ++patched;
                ++at;
                continue;
            }
            const std::size_t end =
                patched < offsets.size() ? std::min<std::size_t>(offsets[patched], to) : to;
            segments[count] = {const_cast<std::uint8_t*>(bytes_.data() + at), end - at};
            at = end;
        }
        return count;
    }

private:
    std::span<const std::uint8_t> bytes_;
    const TImagePatch& patch_;
    std::size_t next_ = 0;  // the first patched offset not yet written
};

bool WriteFully(int fd, PatchedBytes& bytes, Flush flush = Flush::kAtTheEnd) {
    const std::size_t piece =
        largest_write_for_testing != 0 ? largest_write_for_testing : kWriteChunk;
    const std::size_t size = bytes.Size();
    iovec segments[PatchedBytes::kMostSegments];
    std::size_t done = 0;
    std::size_t flushed = 0;
    while (done < size) {
        const int count = bytes.Gather(done, std::min(size - done, piece) + done, segments);
        const ssize_t put = ::writev(fd, segments, count);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(put);
        if (flush == Flush::kBehind && done - flushed >= kWriteChunk) {
            FlushBehind(fd, flushed, done);
            flushed = done;
        }
    }
    return true;
}

// Reads `fd` to its end into `image`. `expected` is the size the system
// reported, a first guess that saves growing the image for a regular file;
// the bytes actually delivered decide the length.
bool ReadToEnd(int fd, std::size_t expected, std::size_t largest, TCodeImage& image) {
    std::size_t done = 0;
    try {
        image.clear();  // so that growing it copies nothing of the previous image
        image.resize(std::min(expected, largest));
        for (;;) {
            if (done < image.size()) {
                const ssize_t got = ReadSome(fd, image.data() + done, image.size() - done);
                if (got < 0) {
                    const int error = errno;
                    image.resize(done);
                    return Fail(error);
                }
                if (got == 0) break;
                done += static_cast<std::size_t>(got);
                continue;
            }
            // The image is full: only another read tells whether the file ends here.
            std::uint8_t probe[kProbe];
            const ssize_t got = ReadSome(fd, probe, sizeof probe);
            if (got < 0) {
                const int error = errno;
                image.resize(done);
                return Fail(error);
            }
            if (got == 0) break;
            const auto count = static_cast<std::size_t>(got);
            if (count > largest - done) {
                TCodeImage().swap(image);
                return FailTooLarge(static_cast<std::int64_t>(largest));
            }
            image.resize(std::min(std::max({done * 2, done + count, kProbe}), largest));
            std::memcpy(image.data() + done, probe, count);
            done += count;
        }
    } catch (const std::bad_alloc&) {
        image.resize(done);
        return Fail(ENOMEM);
    }
    // The file delivered fewer bytes than it claimed (it shrank, or it is a
    // /sys file): nothing past them belongs to the image.
    image.resize(done);
    if (image.capacity() / 2 > done) image.shrink_to_fit();
    return true;
}

// Writing through a symbolic link replaces the file it points to, not the link.
std::string ResolveLink(const std::string& path) {
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode)) return path;
    char* target = ::realpath(path.c_str(), nullptr);
    if (target == nullptr) return path;
    std::string resolved(target);
    std::free(target);
    return resolved;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file the save is writing, for the signal handler to remove.
std::atomic<const char*> temporary_path{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void RemoveTemporaryAndDie(int signal_number) {
    const char* path = temporary_path.load();
    if (path != nullptr) ::unlink(path);
    // The handler was reset on entry (SA_RESETHAND): once it returns, the
    // raised signal ends the process the usual way, with status 128 + signal.
    ::raise(signal_number);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A file size limit and a FIFO's reader going away become write errors.
constexpr int kIgnoredSignals[] = {SIGXFSZ, SIGPIPE};

// For the length of a save: a signal that would end the process first removes
// the temporary file. Only signals left at their default are taken over; a
// program with handlers of its own keeps them.
class SaveSignals {
public:
    SaveSignals() {
        for (const int signal_number : kEndingSignals) TakeOver(signal_number, true);
        for (const int signal_number : kIgnoredSignals) TakeOver(signal_number, false);
    }
    ~SaveSignals() {
        temporary_path.store(nullptr);
        for (std::size_t i = 0; i < count_; ++i) ::sigaction(taken_[i], &old_[i], nullptr);
    }
    SaveSignals(const SaveSignals&) = delete;
    SaveSignals& operator=(const SaveSignals&) = delete;

private:
    void TakeOver(int signal_number, bool remove_temporary) {
        struct sigaction old_action {};
        if (::sigaction(signal_number, nullptr, &old_action) != 0) return;
        if (old_action.sa_handler != SIG_DFL || (old_action.sa_flags & SA_SIGINFO) != 0) return;
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        if (remove_temporary) {
            action.sa_handler = RemoveTemporaryAndDie;
            action.sa_flags = SA_RESETHAND;
        } else {
            action.sa_handler = SIG_IGN;
        }
        if (::sigaction(signal_number, &action, nullptr) != 0) return;
        taken_[count_] = signal_number;
        old_[count_] = old_action;
        ++count_;
    }

    int taken_[std::size(kEndingSignals) + std::size(kIgnoredSignals)] = {};
    struct sigaction old_[std::size(kEndingSignals) + std::size(kIgnoredSignals)] = {};
    std::size_t count_ = 0;
};

// Holds back the ending signals, so that the temporary file and its record
// for the handler come and go together.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : kEndingSignals) sigaddset(&held, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &held, &old_);
    }
    ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t old_{};
};

std::string RandomName() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string name(6, ' ');
    for (char& c : name) c = kLetters[pick(generator)];
    return name;
}

// Creates a new hidden file in `folder` with `mode`, which the kernel cuts by
// the umask, as for any new file. The handler learns the name before the file
// exists: another thread of the process may take a signal at any moment, and
// removing a file not yet created does no harm.
int CreateTemporary(const std::string& folder, mode_t mode, std::string& temp_path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = folder + "/.tarvix-" + RandomName();
        temporary_path.store(temp_path.c_str());
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        temporary_path.store(nullptr);
        if (errno != EEXIST) return -1;
    }
    return -1;
}

constexpr const char* kInputChanged = "The input file changed during the run";

bool InputKept([[maybe_unused]] std::span<const std::uint8_t> bytes) {
#if defined(__linux__)
    return MappedInputUnchanged(bytes.data());
#else
    return true;
#endif
}

bool WritesDirectly(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

// A character device or FIFO takes the bytes as a stream; there is nothing
// to rename over and nothing to flush to disk.
bool WriteIntoStream(const std::string& path, std::span<const std::uint8_t> bytes,
                     const TImagePatch& patch) {
    SaveSignals signals;
    FileDescriptor stream(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!stream.Valid()) return Fail(errno);
    // The path may have been replaced since it was looked at; a regular file
    // opened this way would be overwritten in place, not replaced.
    struct stat info {};
    if (::fstat(stream.Get(), &info) != 0) return Fail(errno);
    if (!WritesDirectly(info.st_mode)) return Fail("The file changed while it was opened");
    PatchedBytes patched(bytes, patch);
    if (!WriteFully(stream.Get(), patched)) return Fail(errno);
    if (!stream.Close()) return Fail(errno);
    if (!InputKept(bytes)) return Fail(kInputChanged);
    return true;
}

}  // namespace

bool LoadWholeFileUpTo(const std::string& path, TCodeImage& image, std::int64_t largest) {
    SetFailureReason({});
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return Fail(errno);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) return Fail(errno);
    if (S_ISDIR(info.st_mode)) return Fail(EISDIR);
    // Only a regular file's size means something, and then only as a guess.
    std::size_t expected = 0;
    if (S_ISREG(info.st_mode)) {
        if (info.st_size > largest) return FailTooLarge(largest);
        expected = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
#if defined(__linux__)
        // A large file is mapped rather than read: filling fresh memory costs
        // more than the read itself.
        if (MapFileIntoImage(file.Get(), expected, image)) return file.Close() || Fail(errno);
#endif
    }
    if (!ReadToEnd(file.Get(), expected, static_cast<std::size_t>(largest), image)) return false;
    if (!file.Close()) return Fail(errno);
    return true;
}

bool LoadWholeFile(const std::string& path, TCodeImage& image) {
    return LoadWholeFileUpTo(path, image, kLargestImage);
}

// Makes the rename itself durable: until the folder's entry is on disk, a
// crash may bring back the old file although the new one was flushed. Not
// every file system can flush a folder; the new file is complete either way.
namespace {
void FlushFolder(const std::string& folder) {
    FileDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.Valid()) [[maybe_unused]]
        const int ignored = ::fsync(held.Get());
}

// The file about to be replaced is not read again, and the memory its cached
// pages hold is the quickest to fill with the new file's: fresh memory costs a
// first touch of every page, which on a virtual machine whose host takes back
// free memory is several times the copy itself. Only a hint.
void DropCachedPages(const std::string& path) {
    FileDescriptor old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (old.Valid()) ::posix_fadvise(old.Get(), 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace

bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    return ReplaceWholeFile(path, bytes, TImagePatch{});
}

void SetLargestWriteForTesting(std::size_t largest) {
    largest_write_for_testing = largest;
}

bool ReplaceWholeFile(const std::string& requested_path, std::span<const std::uint8_t> bytes,
                      const TImagePatch& patch) {
    SetFailureReason({});
    struct stat existing {};
    const bool exists = ::stat(requested_path.c_str(), &existing) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode)) return Fail(EISDIR);
        if (WritesDirectly(existing.st_mode)) return WriteIntoStream(requested_path, bytes, patch);
        if (!S_ISREG(existing.st_mode)) {
            return Fail("Not a regular file, a character device or a FIFO");
        }
    }
    const std::string path = ResolveLink(requested_path);
    if (exists && ::access(path.c_str(), W_OK) != 0) return Fail(errno);

    SaveSignals signals;
    std::string temp_path;
    int temp_fd = -1;
    {
        HeldSignals held;
        // A replaced file's bits are set below; until then the new file never
        // allows more than the old one did.
        temp_fd =
            CreateTemporary(FolderOf(path), exists ? (existing.st_mode & 0777) : 0666, temp_path);
        if (temp_fd < 0) return Fail(errno);
    }
    FileDescriptor temp(temp_fd);
    int error = 0;
    auto step = [&error](bool ok) {
        if (!ok && error == 0) error = errno;
        return ok;
    };
    if (exists) {
        DropCachedPages(path);
        // Keeps the owner when we may; an unprivileged user cannot, and need not.
        [[maybe_unused]] const int ignored = ::fchown(temp.Get(), existing.st_uid, existing.st_gid);
    }
    PatchedBytes patched(bytes, patch);
    bool ok = step(WriteFully(temp.Get(), patched, Flush::kBehind));
    ok = ok && step(::fdatasync(temp.Get()) == 0);
    // An image mapped from a file that changed during the run may hold bytes
    // of two versions of it, or zeros where it was cut short.
    const bool input_kept = InputKept(bytes);
    ok = ok && input_kept;
    // The bits come last: a change of owner, and a write by an unprivileged
    // user, clear set-user-ID and set-group-ID.
    if (exists) ok = ok && step(::fchmod(temp.Get(), existing.st_mode & 07777) == 0);
    ok = step(temp.Close()) && ok;
    HeldSignals held;
    ok = ok && step(::rename(temp_path.c_str(), path.c_str()) == 0);
    if (!ok) ::unlink(temp_path.c_str());
    temporary_path.store(nullptr);
    if (ok) FlushFolder(FolderOf(path));
    if (!input_kept) return Fail(kInputChanged);
    return ok || Fail(error);
}

}  // namespace tarvix::files
