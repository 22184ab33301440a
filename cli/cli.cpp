#include "cli.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli_reporter.h"
#include "integer_text.h"
#include "run_engine.h"

#ifndef TARVIX_VERSION
#define TARVIX_VERSION "unknown"
#endif

namespace tarvix::cli {
namespace {

constexpr std::string_view kUsageText =
    "Usage: tarvix-cli [--start N] [--length N] [--dry-run] INPUT OUTPUT\n"
    "       tarvix-cli --help | --version\n"
    "\n"
    "Replaces each FWAIT (9B) that directly follows an x87 instruction in a\n"
    "32-bit Windows executable with NOP (90) and writes the result to OUTPUT.\n"
    "The execution log goes to standard output.\n"
    "\n"
    "  --start N    file offset before the first byte tested (default 0)\n"
    "  --length N   number of bytes to test after that; 0 tests to the end\n"
    "               (default 0)\n"
    "  --dry-run    scan and log, but write nothing\n"
    "\n"
    "N is decimal (\"4096\", \"-1\") or hexadecimal after $, x or 0x (\"$1000\").\n"
    "Exit status: 0 success, 1 a file could not be loaded or saved, 2 usage.\n";

struct Options {
    std::optional<std::int32_t> start;
    std::optional<std::int32_t> length;
    bool dry_run = false;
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
    if (!value) throw UsageError(std::string(option) + ": not an integer: '" + std::string(text) + "'");
    return *value;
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
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    if (!options.help && !options.version && options.files.size() != 2) {
        throw UsageError("expected INPUT and OUTPUT");
    }
    return options;
}

int Run(const Options& options, std::FILE* out, std::FILE* err) {
    CliReporter reporter(out, err);
    TRunEngine engine(reporter);
    engine.InputFileName = options.files[0];
    engine.OutputFileName = options.files[1];
    engine.StartOffset = options.start.value_or(0);
    engine.ScanLength = options.length.value_or(0);
    engine.ProcessFile(options.dry_run ? TRunEngine::SaveMode::kDryRun
                                       : TRunEngine::SaveMode::kWriteOutput);
    std::fflush(out);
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
    return Run(options, out, err);
}

}  // namespace tarvix::cli
