#include "native_path.h"

#ifdef _WIN32
#include "wide_text.h"
#endif

namespace tarvix::cli {

#ifdef _WIN32
std::filesystem::path NativePath(const std::string& text) {
    const auto wide = WidePathFromUtf8(text);
    return wide ? std::filesystem::path(*wide) : std::filesystem::path();
}

// Without the "\\?\" prefix: the file access adds it again where a path needs it.
std::string PathText(const std::filesystem::path& path) {
    std::wstring wide = path.wstring();
    if (wide.starts_with(L"\\\\?\\UNC\\")) {
        wide = L"\\\\" + wide.substr(8);
    } else if (wide.starts_with(L"\\\\?\\")) {
        wide = wide.substr(4);
    }
    return Utf8FromWide(wide);
}
#else
std::filesystem::path NativePath(const std::string& text) {
    return std::filesystem::path(text);
}

std::string PathText(const std::filesystem::path& path) {
    return path.string();
}
#endif

}  // namespace tarvix::cli
