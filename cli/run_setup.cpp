#include "run_setup.h"

#include <filesystem>
#include <system_error>

#include "default_scan_range.h"
#include "pe_file_info.h"
#ifdef _WIN32
#include "file_access_win32.h"
#endif

namespace tarvix::cli {
namespace {

// A pipe, FIFO or device gives its bytes once: reading its headers first
// would take them from the run.
bool ReadableOnlyOnce(const std::string& path) {
#ifdef _WIN32
    return files::ReadableOnlyOnce(path);
#else
    std::error_code ignored;
    const auto status = std::filesystem::status(path, ignored);
    return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
           !std::filesystem::is_directory(status);
#endif
}

}  // namespace

std::optional<std::string> SetUpRun(const Options& options, TRunEngine& engine) {
    engine.CheckMode = options.Mode();
    if (options.start && options.length) {
        engine.StartOffset = *options.start;
        engine.ScanLength = *options.length;
        return std::nullopt;
    }
    pe::ScanRange range{0, 0};
    if (!ReadableOnlyOnce(engine.InputFileName)) {
        try {
            range = pe::DefaultScanRange(engine.InputFileName);
        } catch (const pe::PEError& error) {
            return std::string(error.what());
        }
    }
    // The fields show the 32 bits as "$XXXXXXXX", which reads back as a signed value.
    engine.StartOffset = options.start.value_or(static_cast<std::int32_t>(range.start));
    engine.ScanLength = options.length.value_or(static_cast<std::int32_t>(range.length));
    return std::nullopt;
}

}  // namespace tarvix::cli
