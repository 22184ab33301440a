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
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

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
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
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

enum class Position { kCurrent, kOwnOffset };

// Writes some of the bytes from `from` to `to` with one call, at the file's
// current position or at offset `from`, going on after an interrupting
// signal; answers how many went in, 0 (with errno set) on a failure.
std::size_t WriteSome(int fd, PatchedBytes& bytes, std::size_t from, std::size_t to,
                      Position position) {
    iovec segments[PatchedBytes::kMostSegments];
    for (;;) {
        const int count = bytes.Gather(from, to, segments);
        const ssize_t put = position == Position::kCurrent
                                ? ::writev(fd, segments, count)
                                : ::pwritev(fd, segments, count, static_cast<off_t>(from));
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) errno = EIO;
        return put > 0 ? static_cast<std::size_t>(put) : 0;
    }
}

bool WriteFully(int fd, PatchedBytes& bytes, Flush flush = Flush::kAtTheEnd) {
    const std::size_t piece =
        largest_write_for_testing != 0 ? largest_write_for_testing : kWriteChunk;
    const std::size_t size = bytes.Size();
    std::size_t done = 0;
    std::size_t flushed = 0;
    while (done < size) {
        const std::size_t put =
            WriteSome(fd, bytes, done, std::min(size - done, piece) + done, Position::kCurrent);
        if (put == 0) return false;
        done += put;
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

// The temporary files the saves under way are writing, for the signal handler
// to remove: several runs may save at once. A slot holds the path's text
// while its file may exist.
constexpr std::size_t kMostTemporaries = 256;
std::atomic<const char*> temporary_paths[kMostTemporaries];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Takes a free slot for `path`; with every slot taken (more saves at once
// than the slots, which no caller starts), waits for one.
void RecordTemporary(const char* path) {
    for (;;) {
        for (auto& slot : temporary_paths) {
            const char* expected = nullptr;
            if (slot.compare_exchange_strong(expected, path)) return;
        }
        std::this_thread::yield();
    }
}

void ForgetTemporary(const char* path) {
    for (auto& slot : temporary_paths) {
        const char* expected = path;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

extern "C" void RemoveTemporaryAndDie(int signal_number) {
    for (auto& slot : temporary_paths) {
        const char* path = slot.load();
        if (path != nullptr) ::unlink(path);
    }
    // The handler was reset on entry (SA_RESETHAND): once it returns, the
    // raised signal ends the process the usual way, with status 128 + signal.
    ::raise(signal_number);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A file size limit and a FIFO's reader going away become write errors.
constexpr int kIgnoredSignals[] = {SIGXFSZ, SIGPIPE};

// The signals the saves under way have taken over, with the actions they had
// before: the first save to begin takes them, the last to end gives them back.
struct TakenSignals {
    std::mutex lock;
    int users[2] = {};  // saves of each kind (SaveSignals::Taken) under way
    int numbers[std::size(kEndingSignals) + std::size(kIgnoredSignals)] = {};
    struct sigaction old[std::size(kEndingSignals) + std::size(kIgnoredSignals)] = {};
    std::size_t count = 0;
};
TakenSignals taken_signals;

// For the length of a save: a signal that would end the process first removes
// the temporary files. Only signals left at their default are taken over; a
// program with handlers of its own keeps them.
class SaveSignals {
public:
    // kEndingOnly leaves the ignored ones to the save's last steps: a save
    // begun early runs beside the rest of the program, whose own writes keep
    // their usual signals.
    enum Taken { kAll, kEndingOnly };
    explicit SaveSignals(Taken taken = kAll) : taken_(taken) {
        const std::lock_guard hold(taken_signals.lock);
        if (taken_signals.users[kAll] + taken_signals.users[kEndingOnly] == 0) {
            for (const int signal_number : kEndingSignals) TakeOver(signal_number, true);
        }
        if (taken == kAll && taken_signals.users[kAll] == 0) {
            for (const int signal_number : kIgnoredSignals) TakeOver(signal_number, false);
        }
        ++taken_signals.users[taken];
    }
    ~SaveSignals() {
        const std::lock_guard hold(taken_signals.lock);
        --taken_signals.users[taken_];
        const bool none_left = taken_signals.users[kAll] + taken_signals.users[kEndingOnly] == 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < taken_signals.count; ++i) {
            if (none_left ||
                (taken_signals.users[kAll] == 0 && IsIgnored(taken_signals.numbers[i]))) {
                ::sigaction(taken_signals.numbers[i], &taken_signals.old[i], nullptr);
            } else {
                taken_signals.numbers[kept] = taken_signals.numbers[i];
                taken_signals.old[kept] = taken_signals.old[i];
                ++kept;
            }
        }
        taken_signals.count = kept;
    }
    SaveSignals(const SaveSignals&) = delete;
    SaveSignals& operator=(const SaveSignals&) = delete;

private:
    static bool IsIgnored(int signal_number) {
        return std::find(std::begin(kIgnoredSignals), std::end(kIgnoredSignals), signal_number) !=
               std::end(kIgnoredSignals);
    }

    static void TakeOver(int signal_number, bool remove_temporary) {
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
        taken_signals.numbers[taken_signals.count] = signal_number;
        taken_signals.old[taken_signals.count] = old_action;
        ++taken_signals.count;
    }

    Taken taken_;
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
        RecordTemporary(temp_path.c_str());
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        ForgetTemporary(temp_path.c_str());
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

namespace {

// Where a save goes and what stands there now.
struct SaveTarget {
    std::string path;  // with a symbolic link followed
    bool exists = false;
    bool stream = false;  // a character device or FIFO, written into directly
    struct stat existing {};
};

// Looks at the save's path as the save begins; answers false, with the
// reason, when nothing may be saved there.
bool ExamineTarget(const std::string& requested_path, SaveTarget& target) {
    target.exists = ::stat(requested_path.c_str(), &target.existing) == 0;
    if (target.exists) {
        if (S_ISDIR(target.existing.st_mode)) return Fail(EISDIR);
        if (WritesDirectly(target.existing.st_mode)) {
            target.stream = true;
            target.path = requested_path;
            return true;
        }
        if (!S_ISREG(target.existing.st_mode)) {
            return Fail("Not a regular file, a character device or a FIFO");
        }
    }
    target.path = ResolveLink(requested_path);
    if (target.exists && ::access(target.path.c_str(), W_OK) != 0) return Fail(errno);
    return true;
}

// Whether a save to `now` may go on with the temporary file made for `then`.
bool SameTarget(const SaveTarget& then, const SaveTarget& now) {
    if (then.path != now.path || then.exists != now.exists || then.stream || now.stream) {
        return false;
    }
    if (!then.exists) return true;
    const struct stat& a = then.existing;
    const struct stat& b = now.existing;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// Creates the temporary file beside the target, as its replacement.
int CreateBeside(const SaveTarget& target, std::string& temp_path) {
    HeldSignals held;
    // A replaced file's bits are set below; until then the new file never
    // allows more than the old one did.
    return CreateTemporary(FolderOf(target.path),
                           target.exists ? (target.existing.st_mode & 0777) : 0666, temp_path);
}

// Readies the new temporary file to take the replaced one's place.
void PrepareTemporary(const SaveTarget& target, int fd) {
    if (!target.exists) return;
    DropCachedPages(target.path);
    // Keeps the owner when we may; an unprivileged user cannot, and need not.
    [[maybe_unused]] const int ignored =
        ::fchown(fd, target.existing.st_uid, target.existing.st_gid);
}

// Removes the temporary file, and its record for the signal handler with it.
void RemoveTemporary(const std::string& temp_path) {
    HeldSignals held;
    ::unlink(temp_path.c_str());
    ForgetTemporary(temp_path.c_str());
}

// Flushes the temporary file that holds `bytes` (`written`: all of them went
// in; else `error` says why not), gives it the replaced file's bits and
// renames it over the target; on any failure it is removed.
bool CompleteTemporary(const SaveTarget& target, const std::string& temp_path, FileDescriptor& temp,
                       std::span<const std::uint8_t> bytes, bool written, int error) {
    auto step = [&error](bool ok) {
        if (!ok && error == 0) error = errno;
        return ok;
    };
    bool ok = written && step(::fdatasync(temp.Get()) == 0);
    // An image mapped from a file that changed during the run may hold bytes
    // of two versions of it, or zeros where it was cut short.
    const bool input_kept = InputKept(bytes);
    ok = ok && input_kept;
    // The bits come last: a change of owner, and a write by an unprivileged
    // user, clear set-user-ID and set-group-ID.
    if (target.exists) ok = ok && step(::fchmod(temp.Get(), target.existing.st_mode & 07777) == 0);
    ok = step(temp.Close()) && ok;
    HeldSignals held;
    ok = ok && step(::rename(temp_path.c_str(), target.path.c_str()) == 0);
    if (!ok) ::unlink(temp_path.c_str());
    ForgetTemporary(temp_path.c_str());
    if (ok) FlushFolder(FolderOf(target.path));
    if (!input_kept) return Fail(kInputChanged);
    return ok || Fail(error);
}

// Writes the bytes of `bytes` around each of `changed` (ascending) at their
// own offsets; changes less than a page apart go in one call.
bool WriteChangedAt(int fd, PatchedBytes& bytes, const std::vector<std::uint32_t>& changed) {
    constexpr std::size_t kPage = 4096;
    for (std::size_t i = 0; i < changed.size();) {
        const std::size_t from = changed[i];
        std::size_t to = from + 1;
        for (++i; i < changed.size() && changed[i] < to + kPage; ++i) to = changed[i] + 1;
        to = std::min(to, bytes.Size());
        for (std::size_t done = from; done < to;) {
            const std::size_t put = WriteSome(fd, bytes, done, to, Position::kOwnOffset);
            if (put == 0) return false;
            done += put;
        }
    }
    return true;
}

// Starts writing what the file holds to disk, without waiting. Only a hint.
void StartWriteback([[maybe_unused]] int fd) {
#if defined(__linux__)
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

bool ReplaceWholeFile(const std::string& requested_path, std::span<const std::uint8_t> bytes,
                      const TImagePatch& patch) {
    SetFailureReason({});
    SaveTarget target;
    if (!ExamineTarget(requested_path, target)) return false;
    if (target.stream) return WriteIntoStream(target.path, bytes, patch);

    SaveSignals signals;
    std::string temp_path;
    FileDescriptor temp(CreateBeside(target, temp_path));
    if (!temp.Valid()) return Fail(errno);
    PrepareTemporary(target, temp.Get());
    PatchedBytes patched(bytes, patch);
    const bool written = WriteFully(temp.Get(), patched, Flush::kBehind);
    return CompleteTemporary(target, temp_path, temp, bytes, written, written ? 0 : errno);
}

bool RemoveFile(const std::string& path) {
    SetFailureReason({});
    return ::unlink(path.c_str()) == 0 || Fail(errno);
}

bool PathTaken(const std::string& path) {
    struct stat existing {};
    return ::lstat(path.c_str(), &existing) == 0;
}

bool CopyToNewFile(const std::string& from, const std::string& to) {
    SetFailureReason({});
    if (PathTaken(to)) return Fail(EEXIST);
    TCodeImage bytes;
    if (!LoadWholeFile(from, bytes)) return false;
    struct stat source {};
    if (::stat(from.c_str(), &source) != 0) return Fail(errno);

    SaveSignals signals;
    SaveTarget target;
    target.path = to;
    std::string temp_path;
    FileDescriptor temp(CreateBeside(target, temp_path));
    if (!temp.Valid()) return Fail(errno);
    const TImagePatch no_patch;
    PatchedBytes unpatched(bytes, no_patch);
    int error = 0;
    auto step = [&error](bool ok) {
        if (!ok && error == 0) error = errno;
        return ok;
    };
    bool ok = step(WriteFully(temp.Get(), unpatched, Flush::kBehind)) &&
              step(::fdatasync(temp.Get()) == 0) &&
              step(::fchmod(temp.Get(), source.st_mode & 0777) == 0);
    ok = step(temp.Close()) && ok;
    // A link, unlike a rename, fails when the name is taken meanwhile.
    HeldSignals held;
    ok = ok && step(::link(temp_path.c_str(), to.c_str()) == 0);
    ::unlink(temp_path.c_str());
    ForgetTemporary(temp_path.c_str());
    if (ok) FlushFolder(FolderOf(to));
    return ok || Fail(error);
}

// The early save's state and the thread that writes the first bytes.
class EarlySave::Writer {
public:
    Writer(const std::string& path, std::span<const std::uint8_t> bytes,
           std::function<void()> alongside)
        : requested_path_(path), bytes_(bytes), alongside_(std::move(alongside)) {
        // From here on an ending signal removes the temporary file. It is
        // created here, on the thread that holds those signals back while it
        // does, so that no signal can come between its creation and its record.
        signals_.emplace(SaveSignals::kEndingOnly);
        if (!ExamineTarget(requested_path_, target_) || target_.stream) {
            SetFailureReason({});  // Finish meets the same failure and reports it
            return;
        }
        temp_ = FileDescriptor(CreateBeside(target_, temp_path_));
        if (!temp_.Valid()) return;
        try {
            thread_ = std::thread([this] { Write(); });
        } catch (const std::system_error&) {
            RemoveTemporary(temp_path_);
            temp_ = FileDescriptor(-1);  // Finish saves the ordinary way
        }
    }

    ~Writer() {
        if (thread_.joinable()) thread_.join();
        if (written_) RemoveTemporary(temp_path_);
    }

    void Release() {
        if (thread_.joinable()) thread_.join();
        // Not run on a thread: run here.
        if (alongside_) std::exchange(alongside_, nullptr)();
    }

    bool Finish(std::span<const std::uint8_t> bytes, const TImagePatch& patch,
                const std::vector<std::uint32_t>& changed) {
        Release();
        SetFailureReason({});
        SaveTarget now;
        if (written_ && bytes.data() == bytes_.data() && bytes.size() == bytes_.size() &&
            ExamineTarget(requested_path_, now) && SameTarget(target_, now)) {
            written_ = false;  // from here on CompleteTemporary answers for the file
            SaveSignals signals;
            PatchedBytes patched(bytes, patch);
            const bool ok = WriteChangedAt(temp_.Get(), patched, changed);
            return CompleteTemporary(target_, temp_path_, temp_, bytes, ok, ok ? 0 : errno);
        }
        // The ordinary save, from the start: its failures are the ones to report.
        if (written_) RemoveTemporary(temp_path_);
        written_ = false;
        signals_.reset();
        return ReplaceWholeFile(requested_path_, bytes, patch);
    }

private:
    // On the thread: everything up to the flush, for bytes as they stand.
    // Failures are only noted here; Finish repeats the save that met them.
    void Write() {
        // A write past the file size limit then fails with EFBIG in this
        // thread instead of ending the process; the signal stays pending on
        // the thread and goes with it.
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : kEndingSignals) sigaddset(&held, signal_number);
        for (const int signal_number : kIgnoredSignals) sigaddset(&held, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &held, nullptr);

        PrepareTemporary(target_, temp_.Get());
        PatchedBytes unpatched(bytes_, no_patch_);
        const bool wrote = WriteFully(temp_.Get(), unpatched, Flush::kBehind);
        if (wrote) StartWriteback(temp_.Get());
        if (alongside_) std::exchange(alongside_, nullptr)();
        // Flushed here as well, where it costs the run nothing: the flush
        // after the last changes then has only their pages to write.
        if (!wrote || ::fdatasync(temp_.Get()) != 0) {
            temp_.Close();
            RemoveTemporary(temp_path_);
            return;
        }
        written_ = true;
    }

    const std::string requested_path_;
    const std::span<const std::uint8_t> bytes_;
    std::function<void()> alongside_;  // emptied once it has run
    const TImagePatch no_patch_;
    std::optional<SaveSignals> signals_;
    std::thread thread_;
    // Set by the thread, read after it is joined.
    SaveTarget target_;
    std::string temp_path_;
    FileDescriptor temp_{-1};
    bool written_ = false;  // the temporary file exists and holds all of the bytes
};

EarlySave::EarlySave(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::function<void()> alongside)
    : writer_(std::make_unique<Writer>(path, bytes, std::move(alongside))) {}

EarlySave::~EarlySave() = default;

void EarlySave::Release() {
    writer_->Release();
}

bool EarlySave::Finish(std::span<const std::uint8_t> bytes, const TImagePatch& patch,
                       const std::vector<std::uint32_t>& changed) {
    return writer_->Finish(bytes, patch, changed);
}

}  // namespace tarvix::files
