/*
 * Gives the tests a reporter that keeps what it is shown, a temporary folder that lives as long as
 * its object, and whole-file reads and writes of raw bytes.
 */
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_reporter.h"

namespace tarvix::testing {

// Records what a run shows: the log as the window would hold it, and the
// error boxes in order.
class RecordingReporter : public RunReporter {
public:
    // Empties the log alone; recorded error boxes stay, so a test can still check them after the
    // log was cleared.
    void ClearLog() override { log.clear(); }
    void AppendLogLine(const std::string& line) override { log.push_back(line); }
    void ShowErrorBox(const std::string& message) override { errors.push_back(message); }

    std::vector<std::string> log;
    std::vector<std::string> errors;
};

using Bytes = std::vector<std::uint8_t>;

// A folder of its own for each test, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a modifiable
        // string.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvix-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        // A folder without owner rights could not be emptied, so they are added before the
        // removal. Both calls take an error code because a destructor must not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvix::testing
