/*
 * Does the whole-file load and replace with Win32 calls. Loading sizes the image from the open
 * handle and fills it piece by piece. Replacing writes and flushes a temporary file in the
 * target's folder, closes it, and only then swaps it in, by one call for an existing target and
 * another for a new one.
 */
#include <windows.h>

#include <cstring>
#include <limits>
#include <new>

#include "file_access.h"

// Paths are single-byte text in the system's ANSI code page, so the A
// functions take them as they are.
namespace tarvix::files {
namespace {

// ReadFile and WriteFile take a 32-bit count, so larger transfers go in pieces: 2147483647 bytes
// need one of 1073741824 and one of 1073741823.
constexpr DWORD kChunk = DWORD{1} << 30;

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (Valid()) ::CloseHandle(handle_);
    }
    HANDLE Get() const { return handle_; }
    // CreateFile reports failure as INVALID_HANDLE_VALUE, not as null.
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Close() {
        const HANDLE handle = handle_;
        // Marks the handle as gone first, so the destructor does not close it again.
        handle_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

// Keeps the trailing separator: "C:\x.exe" gives "C:\", whereas "C:" alone would mean the current
// folder on that drive.
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool WriteFully(HANDLE file, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - done, kChunk));
        DWORD put = 0;
        if (!::WriteFile(file, data + done, piece, &put, nullptr) || put != piece) return false;
        done += put;
    }
    return true;
}

}  // namespace

bool LoadWholeFile(const std::string& path, TCodeImage& image) {
    FileHandle file(::CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return false;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.Get(), &size)) return false;
    if (size.QuadPart > std::numeric_limits<std::int32_t>::max()) return false;
    try {
        image.resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t done = 0;
    while (done < image.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(image.size() - done, kChunk));
        DWORD got = 0;
        if (!::ReadFile(file.Get(), image.data() + done, piece, &got, nullptr)) return false;
        // Success with no bytes is the end of the file: it shrank after it was measured, and the
        // tail is zeroed below.
        if (got == 0) break;
        done += got;
    }
    if (done < image.size()) std::memset(image.data() + done, 0, image.size() - done);
    return file.Close();
}

bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return false;

    char temp_path[MAX_PATH];
    // With 0 as its number this call also creates the file, which is why the open below uses
    // TRUNCATE_EXISTING.
    if (::GetTempFileNameA(FolderOf(path).c_str(), "tvx", 0, temp_path) == 0) return false;
    FileHandle temp(::CreateFileA(temp_path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    bool ok = temp.Valid() && WriteFully(temp.Get(), bytes.data(), bytes.size()) &&
              ::FlushFileBuffers(temp.Get());
    // The handle shares nothing, so it must be closed before the file can be renamed or deleted.
    // Close() runs even when writing failed.
    ok = (temp.Valid() && temp.Close()) && ok;
    // ReplaceFile needs an existing target. MoveFileEx, without a replace flag, fails if a file
    // has appeared at `path` since the attributes were read.
    if (ok) {
        // ReplaceFile keeps the replaced file's attributes and security.
        ok = exists ? ::ReplaceFileA(path.c_str(), temp_path, nullptr,
                                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                    : ::MoveFileExA(temp_path, path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok) ::DeleteFileA(temp_path);
    return ok;
}

}  // namespace tarvix::files
