/*
 * Loads a whole file into memory and replaces a whole file on disk through raw POSIX calls. Both
 * directions hold their descriptor in a small owning class and loop over partial transfers.
 * Replacing depends on its order: resolve the link, check the target, fill a temporary file beside
 * it, flush, close, rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "file_access.h"

namespace tarvix::files {
namespace {

constexpr std::int64_t kLargestImage = std::numeric_limits<std::int32_t>::max();
// Large transfers are split so each call stays well inside what read() and
// write() accept in one go.
constexpr std::size_t kChunk = std::size_t{1} << 30;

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
    // Clears fd_ before closing, so the destructor cannot close the same number again even when
    // close() reports an error. Call it only while Valid().
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Reads until `size` bytes or end of file; returns the count read, or -1.
std::int64_t ReadFully(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, std::min(size - done, kChunk));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool WriteFully(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, std::min(size - done, kChunk));
        if (put < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure, since retrying it could loop forever.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

mode_t CurrentUmask() {
    // umask() tells the mask only by setting a new one, so the old one is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Writing through a symbolic link replaces the file it points to, not the link.
std::string ResolveLink(const std::string& path) {
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode)) return path;
    char* target = ::realpath(path.c_str(), nullptr);
    // A link whose target cannot be resolved is returned as it stands.
    if (target == nullptr) return path;
    std::string resolved(target);
    std::free(target);
    return resolved;
}

// Gives "." for "out.exe", "/" for "/out.exe" and "/x" for "/x/out.exe".
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool LoadWholeFile(const std::string& path, TCodeImage& image) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return false;
    struct stat info {};
    // open() accepts a directory for reading, so it is turned away here.
    if (::fstat(file.Get(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    if (info.st_size > kLargestImage) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    try {
        image.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::int64_t got = ReadFully(file.Get(), image.data(), size);
    if (got < 0) return false;
    // A file that shrank while being read leaves zeros where its bytes were.
    if (static_cast<std::size_t>(got) < size) {
        std::memset(image.data() + got, 0, size - static_cast<std::size_t>(got));
    }
    return file.Close();
}

bool ReplaceWholeFile(const std::string& requested_path, std::span<const std::uint8_t> bytes) {
    const std::string path = ResolveLink(requested_path);
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    // rename() needs write permission on the folder, not on the file, so a read-only file has to
    // be refused here.
    if (exists && (S_ISDIR(existing.st_mode) || ::access(path.c_str(), W_OK) != 0)) return false;

    // In the same folder because rename() cannot cross file systems. mkstemp() fills in the X's in
    // place, so temp_path then names the created file.
    std::string temp_path = FolderOf(path) + "/.tarvix-XXXXXX";
    FileDescriptor temp(::mkstemp(temp_path.data()));
    if (!temp.Valid()) return false;
    // mkstemp() creates the file as 0600, so the mode must be set. For a new file under umask 022,
    // 0666 & ~022 gives 0644.
    const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~CurrentUmask());
    bool ok = ::fchmod(temp.Get(), mode) == 0;
    if (ok && exists) {
        // Keeps the owner when we may; an unprivileged user cannot, and need not.
        [[maybe_unused]] const int ignored = ::fchown(temp.Get(), existing.st_uid, existing.st_gid);
    }
    ok = ok && WriteFully(temp.Get(), bytes.data(), bytes.size());
    // Flushed before the rename, or a crash could leave `path` naming a file whose data never
    // reached the disk.
    ok = ok && ::fdatasync(temp.Get()) == 0;
    // Close() stands first so that it runs after an earlier failure too.
    ok = temp.Close() && ok;
    ok = ok && ::rename(temp_path.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp_path.c_str());
    return ok;
}

}  // namespace tarvix::files
