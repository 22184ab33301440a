#include "file_access_win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "file_access.h"
#include "file_access_reason.h"
#include "wide_text.h"

// Paths arrive as UTF-8 and go to the wide-character API, so any name a user
// can type works, whatever the system's ANSI code page.
namespace tarvix::files {
namespace {

// Large transfers are split so each call stays well inside what one ReadFile
// or WriteFile accepts.
constexpr DWORD kChunk = DWORD{1} << 30;
// What a load reads at a time once the reported size is used up, to learn
// whether the file goes on.
constexpr std::size_t kProbe = std::size_t{64} << 10;
// Another process may have taken a temporary name between our choice and our
// create; a few more names settle that.
constexpr int kTemporaryNameTries = 100;
// What a replaced output keeps of its attributes, as a replaced file keeps
// its permission bits on POSIX. Read-only outputs are refused before this.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The system's error codes as the C library's, so that the reason a failure
// gives reads the same as on POSIX ("No such file or directory").
struct ErrorMeaning {
    DWORD error;
    int errno_value;
};
constexpr ErrorMeaning kErrorMeanings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},      {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},     {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES}, {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},     {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},  {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},       {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
};

bool Fail(int errno_value) {
    SetFailureReason(std::generic_category().message(errno_value));
    return false;
}

bool Fail(std::string reason) {
    SetFailureReason(std::move(reason));
    return false;
}

// Records the reason behind the system's last error and answers the failure.
bool FailWithLastError() {
    const DWORD error = ::GetLastError();
    for (const auto& meaning : kErrorMeanings) {
        if (meaning.error == error) return Fail(meaning.errno_value);
    }
    return Fail(EIO);
}

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (Valid()) ::CloseHandle(handle_);
    }
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

// The folder part of `path` with its separator, so that a name can be
// appended: "" for a bare name, "C:" for a drive-relative one.
std::wstring FolderPrefixOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) return path.substr(0, slash + 1);
    if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
    return std::wstring();
}

// Creates a new, empty file beside `path` that nobody else may open while
// it is being written. Its name starts with a dot and "tarvix" so a stray
// one is recognisable.
HANDLE CreateTemporaryBeside(const std::wstring& path, std::wstring& temp_path) {
    static std::atomic<unsigned> counter{0};
    const std::wstring prefix = FolderPrefixOf(path) + L".tarvix-";
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        temp_path = prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++counter) +
                    L".tmp";
        // DELETE access lets AbandonSaveInProgress remove it while it is open.
        const HANDLE handle = ::CreateFileW(temp_path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    temp_path.clear();
    return INVALID_HANDLE_VALUE;
}

bool WriteFully(HANDLE file, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(size - done, kChunk));
        DWORD put = 0;
        if (!::WriteFile(file, data + done, piece, &put, nullptr) || put != piece) return false;
        done += put;
    }
    return true;
}

// A save's temporary file beside its output, known to AbandonSaveInProgress
// (which a console control handler calls on a thread of its own) for as long
// as it exists; removed unless MoveOver puts it in place. Several saves may
// be under way at once. The lock is held around the steps that create,
// close and rename a file, never while one is written.
class Temporary {
public:
    explicit Temporary(const std::wstring& output) {
        const std::lock_guard hold(lock_);
        handle_ = CreateTemporaryBeside(output, path_);
        under_way_.push_back(this);
    }
    ~Temporary() {
        Close();
        const std::lock_guard hold(lock_);
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
        path_.clear();
        under_way_.erase(std::find(under_way_.begin(), under_way_.end(), this));
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }
    bool Close() {
        if (!Valid()) return true;
        const std::lock_guard hold(lock_);
        const bool closed = ::CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }
    // Gives the closed file `attributes` and renames it to `output` in one
    // step, over an existing file only when `replace`. ReplaceFile would also
    // keep the old file's security, but a failed ReplaceFile can leave files
    // of its own beside the output. The system's error stays the last one
    // when this fails.
    bool MoveOver(const std::wstring& output, DWORD attributes, bool replace = true) {
        const std::lock_guard hold(lock_);
        bool ok = attributes == 0 || ::SetFileAttributesW(path_.c_str(), attributes) != 0;
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        ok = ok && ::MoveFileExW(path_.c_str(), output.c_str(), flags) != 0;
        if (ok) path_.clear();
        return ok;
    }

    // Removes every temporary file under way and keeps every save from
    // creating, renaming or removing a file from then on.
    static void AbandonAll() {
        // Never unlocked: no save may create, rename or remove a file after this.
        lock_.lock();
        for (Temporary* temp : under_way_) temp->Abandon();
    }

private:
    void Abandon() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            // Its own handle denies everybody else: the file goes when that
            // handle closes, at the latest when the process ends.
            FILE_DISPOSITION_INFO remove{TRUE};
            if (::SetFileInformationByHandle(handle_, FileDispositionInfo, &remove,
                                             sizeof remove)) {
                return;
            }
        }
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }

    static inline std::mutex lock_;
    static inline std::vector<Temporary*> under_way_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
};

// Reads `file` to its end into `image`. `expected` is the size the system
// reported, a first guess that saves growing the image for a file on a disk;
// the bytes actually delivered decide the length. A pipe ends when its writer
// closes it, which ReadFile reports as a broken pipe.
bool ReadToEnd(HANDLE file, std::size_t expected, TCodeImage& image) {
    constexpr auto kLargest = static_cast<std::size_t>(kLargestImage);
    std::size_t done = 0;
    // Fewer than `size` bytes at `data` into `got`; false on a failed read,
    // true with got == 0 at the end.
    const auto read_some = [file](std::uint8_t* data, std::size_t size, DWORD& got) {
        got = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(size, kChunk));
        if (::ReadFile(file, data, piece, &got, nullptr)) return true;
        const DWORD error = ::GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
    };
    try {
        image.clear();  // so that growing it copies nothing of the previous image
        image.resize(std::min(expected, kLargest));
        for (;;) {
            DWORD got = 0;
            if (done < image.size()) {
                if (!read_some(image.data() + done, image.size() - done, got)) {
                    image.resize(done);
                    return FailWithLastError();
                }
                if (got == 0) break;
                done += got;
                continue;
            }
            // The image is full: only another read tells whether the file ends here.
            std::uint8_t probe[kProbe];
            if (!read_some(probe, sizeof probe, got)) {
                image.resize(done);
                return FailWithLastError();
            }
            if (got == 0) break;
            const std::size_t count = got;
            if (count > kLargest - done) {
                TCodeImage().swap(image);
                return Fail("The file holds more than " + std::to_string(kLargestImage) + " bytes");
            }
            image.resize(std::min(std::max({done * 2, done + count, kProbe}), kLargest));
            std::memcpy(image.data() + done, probe, count);
            done += count;
        }
    } catch (const std::bad_alloc&) {
        image.resize(done);
        return Fail(ENOMEM);
    }
    image.resize(done);
    if (image.capacity() / 2 > done) image.shrink_to_fit();
    return true;
}

bool EqualsIgnoringCase(const std::wstring& text, const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    if (text.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::towupper(text[i]) != std::towupper(name[i])) return false;
    }
    return true;
}

// "CON" and "CONIN$" as an input name standard input, so that
// `type file | tarvix-cli CON out` loads the file as /dev/stdin does on
// Linux. Without a redirection standard input is the console itself, which
// is what those names open anyway. Null when `path` is another name or the
// process has no standard input (a program without a console).
HANDLE StandardInputNamedBy(const std::wstring& path) {
    if (!EqualsIgnoringCase(path, L"CON") && !EqualsIgnoringCase(path, L"CONIN$")) {
        return nullptr;
    }
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    return input == INVALID_HANDLE_VALUE ? nullptr : input;
}

}  // namespace

bool LoadWholeFile(const std::string& path, TCodeImage& image) {
    SetFailureReason({});
    const auto wide_path = WidePathFromUtf8(path);
    if (!wide_path) return Fail(ENOENT);
    if (const HANDLE input = StandardInputNamedBy(*wide_path)) {
        // Standard input stays open: it is not ours to close.
        return ReadToEnd(input, 0, image);
    }
    FileHandle file(::CreateFileW(wide_path->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return FailWithLastError();
    // Pipes and devices have no size: they are read until they end.
    LARGE_INTEGER size{};
    if (::GetFileType(file.Get()) == FILE_TYPE_DISK) {
        if (!::GetFileSizeEx(file.Get(), &size)) return FailWithLastError();
        if (size.QuadPart > kLargestImage) {
            return Fail("The file holds more than " + std::to_string(kLargestImage) + " bytes");
        }
    }
    if (!ReadToEnd(file.Get(), static_cast<std::size_t>(size.QuadPart), image)) return false;
    return file.Close() || FailWithLastError();
}

bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    SetFailureReason({});
    const auto wide_path = WidePathFromUtf8(path);
    if (!wide_path) return Fail(ENOENT);
    const DWORD attributes = ::GetFileAttributesW(wide_path->c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(EISDIR);
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) return Fail(EACCES);

    Temporary temp(*wide_path);
    if (!temp.Valid()) return FailWithLastError();
    bool ok = WriteFully(temp.Get(), bytes.data(), bytes.size()) && ::FlushFileBuffers(temp.Get());
    ok = temp.Close() && ok;
    ok = ok && temp.MoveOver(*wide_path, exists ? attributes & kKeptAttributes : 0);
    return ok || FailWithLastError();
}

bool ReadableOnlyOnce(const std::string& path) {
    const auto wide_path = WideFromUtf8(path);
    if (!wide_path) return false;
    // Devices and pipes live in the "\\.\" namespace, where "NUL" and "COM1" lead too.
    return StandardInputNamedBy(*wide_path) != nullptr ||
           FullPathOf(*wide_path).starts_with(L"\\\\.\\");
}

void AbandonSaveInProgress() {
    Temporary::AbandonAll();
}

bool RemoveFile(const std::string& path) {
    SetFailureReason({});
    const auto wide_path = WidePathFromUtf8(path);
    if (!wide_path) return Fail(ENOENT);
    return ::DeleteFileW(wide_path->c_str()) != 0 || FailWithLastError();
}

bool PathTaken(const std::string& path) {
    const auto wide_path = WidePathFromUtf8(path);
    return wide_path && ::GetFileAttributesW(wide_path->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CopyToNewFile(const std::string& from, const std::string& to) {
    SetFailureReason({});
    const auto wide_to = WidePathFromUtf8(to);
    if (!wide_to) return Fail(ENOENT);
    if (::GetFileAttributesW(wide_to->c_str()) != INVALID_FILE_ATTRIBUTES) return Fail(EEXIST);
    TCodeImage bytes;
    if (!LoadWholeFile(from, bytes)) return false;
    Temporary temp(*wide_to);
    if (!temp.Valid()) return FailWithLastError();
    bool ok = WriteFully(temp.Get(), bytes.data(), bytes.size()) && ::FlushFileBuffers(temp.Get());
    ok = temp.Close() && ok;
    // Without MOVEFILE_REPLACE_EXISTING the rename fails when the name is taken meanwhile.
    ok = ok && temp.MoveOver(*wide_to, 0, false);
    return ok || FailWithLastError();
}

}  // namespace tarvix::files
