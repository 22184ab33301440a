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

}  // namespace tarvix
