#include "cli.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli_reporter.h"
#include "default_scan_range.h"
#include "header_listing.h"
#include "integer_text.h"
#include "pe_file_info.h"
#include "run_engine.h"
#ifdef _WIN32
#include "file_access_win32.h"
#endif

#ifndef TARVIX_VERSION
#define TARVIX_VERSION "unknown"
#endif

namespace tarvix::cli {
namespace {

constexpr std::string_view kUsageText =
    "Usage: tarvix-cli [--start N] [--length N] [--dry-run] [--strict | --unchecked]\n"
    "                  INPUT OUTPUT\n"
    "       tarvix-cli --headers | --dos | --imports | --exports [--decimal] INPUT\n"
    "       tarvix-cli -h | --help | --version\n"
    "\n"
    "Replaces each FWAIT (9B) that directly follows an x87 instruction in a\n"
    "32-bit Windows executable with NOP (90) and writes the result to OUTPUT.\n"
    "The execution log goes to standard output.\n"
    "\n"
    "  --start N    file offset before the first byte tested\n"
    "  --length N   number of bytes to test after that; 0 tests to the end\n"
    "  --dry-run    scan and log, but write nothing\n"
    "  --strict     in a PE file, change only FWAITs that the code reached from\n"
    "               the file's entry points confirms\n"
    "  --unchecked  change every 9B right after an x87 instruction, unchecked\n"
    "\n"
    "In a PE file each candidate is checked against the file's relocations and\n"
    "its code; one that may not be an FWAIT is kept and logged with the reason.\n"
    "By default a PE file is scanned over its code (from the file offset of\n"
    "BaseOfCode, SizeOfCode bytes), any other file whole.\n"
    "N is decimal (\"4096\", \"-1\") or hexadecimal after $, x or 0x (\"$1000\").\n"
    "\n"
    "  --headers    list the COFF file header and the optional header\n"
    "  --dos        list the DOS header\n"
    "  --imports    list the imported libraries, each followed by its entries\n"
    "  --exports    list the named exports: name, ordinal, address\n"
    "  --decimal    numbers in decimal instead of hexadecimal\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be read, loaded or saved,\n"
    "2 wrong usage, 3 the run succeeded but its log could not be written, or\n"
    "a listing could not be written.\n";

struct Options {
    std::optional<std::int32_t> start;
    std::optional<std::int32_t> length;
    bool dry_run = false;
    std::optional<RemovalCheckMode> check_mode;
    std::optional<Listing> listing;
    bool decimal = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> files;
};

class UsageError {
public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

std::int32_t NumberOption(std::string_view option, std::string_view text) {
    const auto value = IntegerFromText(text);
    if (value) return *value;
    const bool too_large = CheckIntegerText(text) == IntegerTextStatus::kOutOfRange;
    throw UsageError(std::string(option) +
                     (too_large ? ": out of range: '" : ": not an integer: '") + std::string(text) +
                     "'");
}

struct ListingOption {
    std::string_view name;
    Listing listing;
};
constexpr ListingOption kListingOptions[] = {{"--headers", Listing::kHeaders},
                                             {"--dos", Listing::kDos},
                                             {"--imports", Listing::kImports},
                                             {"--exports", Listing::kExports}};

std::optional<Listing> ListingNamed(std::string_view arg) {
    for (const auto& option : kListingOptions) {
        if (option.name == arg) return option.listing;
    }
    return std::nullopt;
}

void CheckCombination(const Options& options) {
    if (options.help || options.version) return;
    if (options.listing) {
        if (options.start || options.length || options.dry_run || options.check_mode) {
            throw UsageError(
                "--start, --length, --dry-run, --strict and --unchecked go with a run, not a "
                "listing");
        }
        if (options.files.size() != 1) throw UsageError("expected one INPUT to list");
        return;
    }
    if (options.decimal) throw UsageError("--decimal goes with a listing");
    if (options.files.size() != 2) throw UsageError("expected INPUT and OUTPUT");
}

Options ParseOptions(std::span<const std::string> args) {
    Options options;
    bool only_files = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value_of = [&](std::string_view option) -> std::string_view {
            if (i + 1 >= args.size()) throw UsageError(std::string(option) + " needs a value");
            return args[++i];
        };
        if (only_files || arg == "-" || !arg.starts_with("-")) {
            options.files.emplace_back(arg);
        } else if (arg == "--") {
            only_files = true;
        } else if (arg == "--start") {
            options.start = NumberOption(arg, value_of(arg));
        } else if (arg == "--length") {
            options.length = NumberOption(arg, value_of(arg));
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--strict" || arg == "--unchecked") {
            const auto mode =
                arg == "--strict" ? RemovalCheckMode::kStrict : RemovalCheckMode::kUnchecked;
            if (options.check_mode && *options.check_mode != mode)
                throw UsageError("choose one of --strict, --unchecked");
            options.check_mode = mode;
        } else if (const auto listing = ListingNamed(arg)) {
            if (options.listing && *options.listing != *listing) {
                throw UsageError("choose one of --headers, --dos, --imports, --exports");
            }
            options.listing = listing;
        } else if (arg == "--decimal") {
            options.decimal = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    CheckCombination(options);
    return options;
}

// The range the window's fields would hold after picking `input`: the code of
// a PE file, the whole of any other file. It needs only the headers and the
// section table; when even those cannot be read, the reader's message goes to
// `err` and there is no range: the run must not fall back to the whole file.
std::optional<pe::ScanRange> DefaultRangeFor(const std::string& input, std::FILE* err) {
    try {
        return pe::DefaultScanRange(input);
    } catch (const pe::PEError& error) {
        std::fprintf(err, "%s\n", error.what());
        return std::nullopt;
    }
}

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

int Run(const Options& options, std::FILE* out, std::FILE* err) {
    // A log nobody reads any more must not end the run before its save: a
    // closed pipe becomes a write error, which the log reports at the end.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    CliReporter reporter(out, err);
    TRunEngine engine(reporter);
    engine.InputFileName = options.files[0];
    engine.OutputFileName = options.files[1];
    if (!options.start || !options.length) {
        // A pipe or device would give up its bytes to the header reader and
        // leave none for the load: it is scanned whole.
        std::optional<pe::ScanRange> default_range = pe::ScanRange{0, 0};
        if (!ReadableOnlyOnce(engine.InputFileName)) {
            default_range = DefaultRangeFor(engine.InputFileName, err);
        }
        if (!default_range) return kFailure;
        const pe::ScanRange range = *default_range;
        // The fields show the 32 bits as "$XXXXXXXX", which reads back as a signed value.
        engine.StartOffset = options.start.value_or(static_cast<std::int32_t>(range.start));
        engine.ScanLength = options.length.value_or(static_cast<std::int32_t>(range.length));
    } else {
        engine.StartOffset = *options.start;
        engine.ScanLength = *options.length;
    }
    engine.CheckMode = options.check_mode.value_or(RemovalCheckMode::kDefault);
    engine.ProcessFile(options.dry_run ? TRunEngine::SaveMode::kDryRun
                                       : TRunEngine::SaveMode::kWriteOutput);
    if (!reporter.FinishLog()) {
        std::fprintf(err, "tarvix-cli: the log could not be written: %s\n",
                     reporter.LogFailureReason().c_str());
        std::fflush(err);
        if (!reporter.SawError()) return kLogFailed;
    }
    return reporter.SawError() ? kFailure : kSuccess;
}

}  // namespace

int RunCli(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
    Options options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& error) {
        std::fprintf(err, "tarvix-cli: %s\n\n%.*s", error.Message().c_str(),
                     static_cast<int>(kUsageText.size()), kUsageText.data());
        return kUsage;
    }
    if (options.help) {
        std::fwrite(kUsageText.data(), 1, kUsageText.size(), out);
        return kSuccess;
    }
    if (options.version) {
        std::fprintf(out, "tarvix-cli %s\n", TARVIX_VERSION);
        return kSuccess;
    }
    if (options.listing) {
        return PrintListing(options.files[0], *options.listing, options.decimal, out, err);
    }
    return Run(options, out, err);
}

}  // namespace tarvix::cli
