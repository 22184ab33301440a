#pragma once

#include <filesystem>
#include <string>

// Paths cross between the command line's UTF-8 and the file system's own
// form (UTF-16 on Windows, where a long path takes the "\\?\" prefix) here.
namespace tarvix::cli {

std::filesystem::path NativePath(const std::string& text);
std::string PathText(const std::filesystem::path& path);

}  // namespace tarvix::cli
