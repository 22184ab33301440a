#pragma once

#include <optional>
#include <string>

// Windows takes paths and the command line as UTF-16; everything else in
// Tarvix holds text as UTF-8. These two conversions are the only crossing.
namespace tarvix {

// Empty when `text` is not valid UTF-8: such a path names no file, and a
// lossy conversion could name a different one.
std::optional<std::wstring> WideFromUtf8(const std::string& text);

// Unpaired surrogates, which Windows allows in names, become U+FFFD.
std::string Utf8FromWide(const std::wstring& text);

// `path` made absolute as the system would (GetFullPathNameW): "/" becomes
// "\\", "." and ".." are resolved, and device names such as "CON" and "NUL"
// become "\\.\CON". `path` itself when the system cannot tell.
std::wstring FullPathOf(const std::wstring& path);

// A UTF-8 path as the wide-character file API should get it: a path too long
// for the Win32 limit of 260 characters is made absolute and given the "\\?\"
// prefix, which lifts the limit (the system then neither turns "/" into "\"
// nor resolves "." and "..", so the full path is worked out first). Shorter
// paths, device names and paths that already carry a prefix are left alone.
// Empty when `path` is not valid UTF-8.
std::optional<std::wstring> WidePathFromUtf8(const std::string& path);

}  // namespace tarvix
