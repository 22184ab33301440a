/*
 * Turns the command line into Options and hands them to one of five ends: usage text, version, a
 * listing, a run over many files or a run over one. ParseOptions reads the arguments and then has
 * CheckCombination test them as a whole, so the code after it can index the file list without
 * testing its size. Bad usage is thrown as UsageError from any depth of the parsing and caught
 * only in RunCli, before anything has been opened or written.
 */
#include "cli.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "batch_run.h"
#include "cli_options.h"
#include "cli_reporter.h"
#include "header_listing.h"
#include "integer_text.h"
#include "report_writer.h"
#include "run_engine.h"
#include "run_setup.h"

#ifndef TARVIX_VERSION
// Used when the build does not define the macro; it must be a string literal, as it is printed
// with %s.
#define TARVIX_VERSION "unknown"
#endif

namespace tarvix::cli {
namespace {

// Printed on --help and after the message of each usage error. Options, defaults and exit statuses
// are written out by hand here, so a change to ParseOptions or to the statuses needs the same
// change in this text.
constexpr std::string_view kUsageText =
    "Usage: tarvix-cli [--start N] [--length N] [--dry-run] [--strict | --unchecked]\n"
    "                  [--report FILE.json] INPUT OUTPUT\n"
    "       tarvix-cli [run options] [--recursive] [--jobs N] [--report FILE.json]\n"
    "                  --output-dir DIR | --in-place [--backup-suffix SUFFIX] PATH...\n"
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
    "  --report FILE.json  write what was done with each candidate as JSON\n"
    "\n"
    "A whole program: each PE file named, or found in a folder named, is patched.\n"
    "  --output-dir DIR  write each patched file under DIR, its path kept\n"
    "  --in-place        replace each file, after writing a backup beside it\n"
    "  --backup-suffix SUFFIX  the backup's name is the file's plus SUFFIX (.orig)\n"
    "  --recursive       look for PE files in the folders' folders too\n"
    "  --jobs N          patch N files at a time (default: one per core)\n"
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

// Not derived from std::exception, so a handler for that type would not catch it; RunCli names
// this type.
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
    // The text is examined a second time only to choose the wording: a number too big for 32 bits
    // is told apart from text that is no number.
    const bool too_large = CheckIntegerText(text) == IntegerTextStatus::kOutOfRange;
    throw UsageError(std::string(option) +
                     (too_large ? ": out of range: '" : ": not an integer: '") + std::string(text) +
                     "'");
}

struct ListingOption {
    std::string_view name;
    Listing listing;
};
// A new listing needs its row here, and its name in the usage text and in the "choose one of"
// message of ParseOptions.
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

// Jobs past this many gain nothing on any machine and only hold images.
constexpr int kMostJobs = 128;

int JobsOption(std::string_view text) {
    // NumberOption has already refused what is not an integer, so only the range is left to test:
    // 1 and 128 pass, 0 and 129 do not.
    const std::int32_t jobs = NumberOption("--jobs", text);
    if (jobs < 1 || jobs > kMostJobs) {
        throw UsageError("--jobs: not between 1 and " + std::to_string(kMostJobs) + ": '" +
                         std::string(text) + "'");
    }
    return jobs;
}

void CheckBatchCombination(const Options& options) {
    // Both options decide where a patched file goes, so only one of them may be given.
    if (options.output_dir && options.in_place) {
        throw UsageError("choose one of --output-dir, --in-place");
    }
    if (options.backup_suffix && !options.in_place) {
        throw UsageError("--backup-suffix goes with --in-place");
    }
    // An empty suffix would give the backup the name of the file itself, and a slash or backslash
    // could put it in another folder.
    if (options.backup_suffix &&
        (options.backup_suffix->empty() ||
         options.backup_suffix->find_first_of("/\\") != std::string::npos)) {
        throw UsageError("--backup-suffix: not a name ending: '" + *options.backup_suffix + "'");
    }
    if (options.files.empty()) throw UsageError("expected at least one PATH");
}

void CheckCombination(const Options& options) {
    // Help and version need no files and excuse any odd combination. An unknown option or a bad
    // value is still refused, because that is thrown while the arguments are being read.
    if (options.help || options.version) return;
    if (options.listing) {
        // The optional fields tell "not given" from "given as 0", so even --start 0 is refused
        // beside a listing.
        if (options.start || options.length || options.dry_run || options.check_mode) {
            throw UsageError(
                "--start, --length, --dry-run, --strict and --unchecked go with a run, not a "
                "listing");
        }
        if (options.Batch() || options.recursive || options.jobs || options.report) {
            throw UsageError(
                "--output-dir, --in-place, --recursive, --jobs and --report go with "
                "a run, not a listing");
        }
        // PrintListing is handed files[0], which this guarantees.
        if (options.files.size() != 1) throw UsageError("expected one INPUT to list");
        return;
    }
    // From here on the command is a run, as the listing case has returned.
    if (options.decimal) throw UsageError("--decimal goes with a listing");
    if (options.Batch()) return CheckBatchCombination(options);
    // Runs over many files have left through CheckBatchCombination, so these options have nothing
    // to act on here.
    if (options.recursive || options.jobs || options.backup_suffix) {
        throw UsageError(
            "--recursive, --jobs and --backup-suffix go with --output-dir or "
            "--in-place");
    }
    // Run reads files[0] and files[1] untested and relies on this count.
    if (options.files.size() != 2) throw UsageError("expected INPUT and OUTPUT");
}

Options ParseOptions(std::span<const std::string> args) {
    Options options;
    bool only_files = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Steps `i` on to the value, so the loop does not read it again as an argument. The value
        // is taken as it stands, even with a leading dash, which is what lets "--start -1" work. A
        // missing value is refused before the index moves.
        auto value_of = [&](std::string_view option) -> std::string_view {
            if (i + 1 >= args.size()) throw UsageError(std::string(option) + " needs a value");
            return args[++i];
        };
        // Tested before the options, so that after "--" even "--start" is a file name. A lone "-"
        // is a file name too, and so is an empty argument.
        if (only_files || arg == "-" || !arg.starts_with("-")) {
            options.files.emplace_back(arg);
        } else if (arg == "--") {
            only_files = true;
        } else if (arg == "--start") {
            // A repeated option simply overwrites: "--start 1 --start 2" leaves 2. The options
            // that take a value all behave this way.
            options.start = NumberOption(arg, value_of(arg));
        } else if (arg == "--length") {
            options.length = NumberOption(arg, value_of(arg));
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--strict" || arg == "--unchecked") {
            const auto mode =
                arg == "--strict" ? RemovalCheckMode::kStrict : RemovalCheckMode::kUnchecked;
            // Giving the same mode twice is harmless; only two different ones clash.
            if (options.check_mode && *options.check_mode != mode)
                throw UsageError("choose one of --strict, --unchecked");
            options.check_mode = mode;
        } else if (const auto listing = ListingNamed(arg)) {
            // As with the check mode, repeating one listing is accepted and naming two different
            // ones is refused.
            if (options.listing && *options.listing != *listing) {
                throw UsageError("choose one of --headers, --dos, --imports, --exports");
            }
            options.listing = listing;
        } else if (arg == "--output-dir") {
            options.output_dir = std::string(value_of(arg));
        } else if (arg == "--in-place") {
            options.in_place = true;
        } else if (arg == "--backup-suffix") {
            options.backup_suffix = std::string(value_of(arg));
        } else if (arg == "--recursive") {
            options.recursive = true;
        } else if (arg == "--jobs") {
            options.jobs = JobsOption(value_of(arg));
        } else if (arg == "--report") {
            options.report = std::string(value_of(arg));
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
    // Waits until all arguments are read, because options and files may come in any order.
    CheckCombination(options);
    return options;
}

// Writes the report of the one file, when asked for; false when it could not be.
bool ReportSingleRun(const Options& options, const TRunEngine& engine, FileRecord record,
                     std::FILE* err) {
    // No report asked for counts as success, so the caller can treat false as a failure of the
    // run.
    if (!options.report) return true;
    record.path = engine.InputFileName;
    // The output path is filled in only when the run was meant to write and ended as done;
    // otherwise the report names no output.
    if (!options.dry_run && record.state == FileRecord::State::kDone) {
        record.output = engine.OutputFileName;
    }
    TakeRunResults(engine, record);
    return WriteReport(*options.report, options, {record}, err);
}

int Run(const Options& options, std::FILE* out, std::FILE* err) {
    // A log nobody reads any more must not end the run before its save: a
    // closed pipe becomes a write error, which the log reports at the end.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    CliReporter reporter(out, err, options.report.has_value());
    TRunEngine engine(reporter);
    // CheckCombination has made sure there are exactly two files.
    engine.InputFileName = options.files[0];
    engine.OutputFileName = options.files[1];
    // A run that cannot be set up never reaches ProcessFile, so its record is made by hand here,
    // with the message as its note, and the report still tells of the failure.
    if (const auto error = SetUpRun(options, engine)) {
        std::fprintf(err, "%s\n", error->c_str());
        FileRecord record;
        record.state = FileRecord::State::kFailed;
        record.note = *error;
        // The answer is not needed, since the status is kFailure whether or not the report could
        // be written.
        ReportSingleRun(options, engine, std::move(record), err);
        return kFailure;
    }
    engine.ProcessFile(options.dry_run ? TRunEngine::SaveMode::kDryRun
                                       : TRunEngine::SaveMode::kWriteOutput);
    // Comes after ProcessFile, because the reporter's record is gathered while the engine runs.
    const bool reported = ReportSingleRun(options, engine, reporter.TakeRecord(), err);
    const bool failed = reporter.SawError() || !reported;
    // The log is finished last, and its failure goes to `err`. It sets the exit status only when
    // the run and its report succeeded, so kLogFailed tells a script that the work itself was
    // done.
    if (!reporter.FinishLog()) {
        std::fprintf(err, "tarvix-cli: the log could not be written: %s\n",
                     reporter.LogFailureReason().c_str());
        std::fflush(err);
        if (!failed) return kLogFailed;
    }
    return failed ? kFailure : kSuccess;
}

}  // namespace

int RunCli(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
    Options options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& error) {
        // The text is a string_view, so its length is passed along instead of relying on a
        // terminator.
        std::fprintf(err, "tarvix-cli: %s\n\n%.*s", error.Message().c_str(),
                     static_cast<int>(kUsageText.size()), kUsageText.data());
        return kUsage;
    }
    // The order of these tests settles mixed requests: with both --help and --version the usage
    // text is printed, and either one wins over a listing or a run.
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
    // Tested before the single run, which would take the first two paths as input and output.
    if (options.Batch()) return RunBatch(options, out, err);
    return Run(options, out, err);
}

}  // namespace tarvix::cli
