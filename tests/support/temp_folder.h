#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The one place tests get scratch space: every test writes under a folder of
// its own, so runs of several build flavours at once never collide.
namespace tarvix::testing {

using Bytes = std::vector<std::uint8_t>;

// The smallest program the run tests patch: FSTP m64 + FWAIT, FLD ST0 + FWAIT,
// then a second FWAIT that follows an FWAIT, not an x87 instruction, and stays.
inline const Bytes kProgram = {0x55, 0xDD, 0x5D, 0xF8, 0x9B, 0xD9, 0xC0, 0x9B, 0x9B, 0xC3};
inline const Bytes kPatched = {0x55, 0xDD, 0x5D, 0xF8, 0x90, 0xD9, 0xC0, 0x90, 0x9B, 0xC3};

// A fresh folder under the system's temporary folder, removed with everything
// in it (read-only entries too) when the object goes.
class TempFolder {
public:
    TempFolder() {
#ifdef _WIN32
        // Windows has no mkdtemp: random names until one is new.
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() /
                    ("tarvix-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvix-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
#endif
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const {
        return (path_ / name).string();
    }
    const std::filesystem::path& Path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// Through the path's own characters: wide ones on Windows, where a narrow
// path would stop at 260 characters and at the ANSI code page.
inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvix::testing
