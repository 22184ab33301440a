/*
 * Converts text between UTF-8 and UTF-16 and prepares paths for the wide-character file API. Each
 * conversion asks the system for the size first, then fills a string of that size.
 * WidePathFromUtf8 builds on both WideFromUtf8 and FullPathOf, and changes a path only when its
 * absolute form is long.
 */
#include "wide_text.h"

#include <windows.h>

#include <limits>
#include <string_view>

namespace tarvix {

std::optional<std::wstring> WideFromUtf8(const std::string& text) {
    // The system call fails on a length of zero, which would make valid empty text look like bad
    // UTF-8.
    if (text.empty()) return std::wstring();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    const int size = static_cast<int>(text.size());
    const int wide_size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide_size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                              wide_size) != wide_size) {
        return std::nullopt;
    }
    return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) return std::string();
    // Failure gives an empty string here, which a caller cannot tell from empty input.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
    const int size = static_cast<int>(text.size());
    const int narrow_size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (narrow_size <= 0) return std::string();
    std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), narrow_size, nullptr,
                          nullptr);
    return narrow;
}

namespace {

// Room kept below the Win32 limit for what the save appends to an output's
// name (its temporary file beside it).
constexpr std::size_t kNameRoom = 64;

bool StartsWith(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::wstring FullPathOf(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    // The first call counts the terminating null, the second does not: "C:\a" gives 5, then 4. A
    // length of size or more means the path no longer fits, as when the current folder changed
    // between the calls.
    if (length == 0 || length >= size) return path;
    full.resize(length);
    return full;
}

std::optional<std::wstring> WidePathFromUtf8(const std::string& path) {
    auto wide = WideFromUtf8(path);
    // "\\?\" and "\\.\" paths go to the system as they stand.
    if (!wide || StartsWith(*wide, L"\\\\?\\") || StartsWith(*wide, L"\\\\.\\")) return wide;
    // A short relative path in a long current folder is a long path too.
    const std::wstring full = FullPathOf(*wide);
    // A full path of up to 195 characters passes (195 + 64 = 259); the caller's own form is
    // returned, so a relative path stays relative.
    if (full.size() + kNameRoom < MAX_PATH) return wide;
    // Must come before the share test, since these prefixes also begin with two backslashes.
    if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) return full;
    if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return full;
}

}  // namespace tarvix
