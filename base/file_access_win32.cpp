#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <system_error>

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
    static unsigned counter = 0;
    const std::wstring prefix = FolderPrefixOf(path) + L".tarvix-";
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        temp_path = prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++counter) +
                    L".tmp";
        const HANDLE handle = ::CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr,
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

}  // namespace

bool LoadWholeFile(const std::string& path, TCodeImage& image) {
    SetFailureReason({});
    const auto wide_path = WideFromUtf8(path);
    if (!wide_path) return Fail(ENOENT);
    FileHandle file(::CreateFileW(wide_path->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return FailWithLastError();
    // A pipe or a device has no size to read up to and may never end.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK) return Fail("Not a file on a disk");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.Get(), &size)) return FailWithLastError();
    if (size.QuadPart > kLargestImage) {
        return Fail("The file holds more than " + std::to_string(kLargestImage) + " bytes");
    }
    try {
        image.resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
    std::size_t done = 0;
    while (done < image.size()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(image.size() - done, kChunk));
        DWORD got = 0;
        if (!::ReadFile(file.Get(), image.data() + done, piece, &got, nullptr)) {
            image.resize(done);
            return FailWithLastError();
        }
        if (got == 0) break;
        done += got;
    }
    // A file that shrank while being read: the image is what it delivered.
    image.resize(done);
    return file.Close() || FailWithLastError();
}

bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    SetFailureReason({});
    const auto wide_path = WideFromUtf8(path);
    if (!wide_path) return Fail(ENOENT);
    const DWORD attributes = ::GetFileAttributesW(wide_path->c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(EISDIR);
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) return Fail(EACCES);

    std::wstring temp_path;
    FileHandle temp(CreateTemporaryBeside(*wide_path, temp_path));
    if (!temp.Valid()) return FailWithLastError();
    bool ok = WriteFully(temp.Get(), bytes.data(), bytes.size()) && ::FlushFileBuffers(temp.Get());
    ok = temp.Close() && ok;
    // One rename puts the new file in place. ReplaceFile would also keep the
    // old file's security, but a failed ReplaceFile can leave files of its own
    // beside the output.
    const DWORD kept = exists ? attributes & kKeptAttributes : 0;
    if (ok && kept != 0) ok = ::SetFileAttributesW(temp_path.c_str(), kept) != 0;
    ok = ok && ::MoveFileExW(temp_path.c_str(), wide_path->c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (ok) return true;
    FailWithLastError();
    ::DeleteFileW(temp_path.c_str());
    return false;
}

}  // namespace tarvix::files
