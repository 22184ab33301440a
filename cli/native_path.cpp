/*
 * Answers questions about paths through two sets of the same system-facing functions, one compiled
 * for Windows and one for other systems. JoinPath, FileNameOf and IsInside work on the text alone.
 * On Windows a path is turned into wide characters before a system call and names come back as
 * UTF-8, while elsewhere std::filesystem takes the text as it is. Nothing is kept between calls,
 * and a system failure comes back as an empty optional, kMissing or false.
 */
#include "native_path.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "wide_text.h"
#else
#include <filesystem>
#endif

namespace tarvix::cli {
namespace {

bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

}  // namespace

// An empty folder gives the name alone, so a relative name does not turn into one at the root. "a"
// and "b" give "a/b" on Linux, and so do "a/" and "b".
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (IsSeparator(folder.back())) return folder + name;
    return folder + kSeparator + name;
}

// Trailing separators are skipped first, then the start moves back to the separator before the
// name: for "a/b//" the end drops from 5 to 3, the start stops at 2 and the result is "b". A path
// of separators alone gives an empty name.
std::string FileNameOf(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1])) --start;
    return path.substr(start, end - start);
}

// Compares bytes, so case and spelling must match, as they do between two results of RealPath. A
// folder is not inside itself.
bool IsInside(const std::string& path, const std::string& folder) {
    if (path.size() <= folder.size() || !path.starts_with(folder)) return false;
    // The match must end at a folder boundary: "/a/bc" starts with "/a/b" but has 'c' at index 4,
    // so it is not inside. The second test serves a root such as "/", whose own last character is
    // the separator.
    return IsSeparator(path[folder.size()]) || IsSeparator(folder.back());
}

#ifdef _WIN32

namespace {

// Call it right after the call that failed: a later system call may overwrite the thread's last
// error.
std::string LastErrorText() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

EntryKind KindOfAttributes(DWORD attributes) {
    // Tested before the folder attribute, because a junction or a link to a folder carries both
    // and would otherwise pass for a plain folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
    return EntryKind::kFile;
}

// Without the "\\?\" prefix that GetFinalPathNameByHandleW gives.
std::wstring WithoutLongPrefix(std::wstring path) {
    // The longer prefix goes first, since it also starts with the shorter one.
    // "\\?\UNC\server\share" loses 8 characters and gets "\\" back, giving "\\server\share";
    // "\\?\C:\a" becomes "C:\a".
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
}

}  // namespace

EntryKind KindOf(const std::string& path, bool follow) {
    const auto wide = WidePathFromUtf8(path);
    if (!wide) return EntryKind::kMissing;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kMissing;
    const EntryKind kind = KindOfAttributes(attributes);
    if (kind != EntryKind::kLink || !follow) return kind;
    const auto real = RealPath(path);
    // The resolved path is looked up without following, so this recursion goes one level deep at
    // most. A link that leads nowhere counts as missing.
    return real ? KindOf(*real, false) : EntryKind::kMissing;
}

std::optional<std::vector<FolderEntry>> ListFolder(const std::string& folder, std::string& error) {
    const auto wide = WidePathFromUtf8(JoinPath(folder, "*"));
    if (!wide) {
        error = "The name is not valid UTF-8";
        return std::nullopt;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.push_back({Utf8FromWide(name), KindOfAttributes(found.dwFileAttributes)});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    // Sorted by the bytes of the UTF-8 names, so the order does not depend on the file system; "B"
    // comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<std::string> RealPath(const std::string& path) {
    const auto wide = WidePathFromUtf8(path);
    if (!wide) return std::nullopt;
    // Access 0 asks for neither reading nor writing, which is enough to query the name.
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened, and links are followed because
    // FILE_FLAG_OPEN_REPARSE_POINT is not given.
    const HANDLE handle =
        ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring real(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, real.data(), static_cast<DWORD>(real.size()),
                                               FILE_NAME_NORMALIZED);
    // On success the length leaves out the terminating null and is below the buffer size; when the
    // buffer is too small it is the size needed. A second call then gets a buffer of that size.
    if (length >= real.size()) {
        real.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(handle, real.data(), static_cast<DWORD>(real.size()),
                                             FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(handle);
    if (length == 0 || length >= real.size()) return std::nullopt;
    real.resize(length);
    return Utf8FromWide(WithoutLongPrefix(real));
}

bool MakeFolderFor(const std::string& path, std::string& error) {
    // Each folder from the top down; whether the last one is there in the
    // end is what counts (a drive, a share or a folder already there fail
    // on the way).
    const std::size_t last = path.find_last_of("\\/");
    if (last == std::string::npos) return true;
    DWORD failure = ERROR_SUCCESS;
    // Starts looking at index 1, so a leading separator makes no empty folder name. For
    // "C:\a\b.txt" it tries "C:" and then "C:\a"; the next search gives npos, which is greater
    // than last and ends the loop.
    for (std::size_t at = 0; (at = path.find_first_of("\\/", at + 1)) <= last;) {
        const auto wide = WidePathFromUtf8(path.substr(0, at));
        if (wide && !::CreateDirectoryW(wide->c_str(), nullptr)) failure = ::GetLastError();
    }
    if (KindOf(path.substr(0, last), true) == EntryKind::kFolder) return true;
    error = std::system_category().message(static_cast<int>(failure));
    return false;
}

#else

namespace fs = std::filesystem;

EntryKind KindOf(const std::string& path, bool follow) {
    std::error_code error;
    const fs::file_status status =
        follow ? fs::status(path, error) : fs::symlink_status(path, error);
    // The error code is not consulted: a lookup that yields no file type fails exists() and counts
    // as missing.
    if (!fs::exists(status)) return EntryKind::kMissing;
    if (fs::is_symlink(status)) return EntryKind::kLink;
    if (fs::is_directory(status)) return EntryKind::kFolder;
    if (fs::is_regular_file(status)) return EntryKind::kFile;
    return EntryKind::kOther;
}

std::optional<std::vector<FolderEntry>> ListFolder(const std::string& folder, std::string& error) {
    std::error_code failure;
    std::vector<FolderEntry> entries;
    // Opening the folder and each step report through the same error code, so a failure halfway
    // discards the entries gathered so far instead of returning a partial list.
    for (fs::directory_iterator it(folder, failure), end; !failure && it != end;
         it.increment(failure)) {
        entries.push_back({it->path().filename().string(), KindOf(it->path().string(), false)});
    }
    if (failure) {
        error = failure.message();
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<std::string> RealPath(const std::string& path) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) return std::nullopt;
    return real.string();
}

bool MakeFolderFor(const std::string& path, std::string& error) {
    const fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) return true;
    std::error_code failure;
    fs::create_directories(folder, failure);
    // The error code decides, not the return value, which is also false when the folder was
    // already there.
    if (!failure) return true;
    error = failure.message();
    return false;
}

#endif

}  // namespace tarvix::cli
