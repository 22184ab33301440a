#include "file_patch.h"

#include "buffered_reporter.h"
#include "native_path.h"
#include "run_setup.h"

namespace tarvix::cli {
namespace {

TRunEngine::SaveMode SaveModeOf(const Options& options) {
    if (options.dry_run) return TRunEngine::SaveMode::kDryRun;
    return options.in_place ? TRunEngine::SaveMode::kReplaceInput
                            : TRunEngine::SaveMode::kWriteOutput;
}

PatchResult Failed(const BatchFile& file, const std::string& message) {
    PatchResult result;
    result.record.path = file.input;
    result.record.state = FileRecord::State::kFailed;
    result.record.note = message;
    result.errors = message + "\n";
    return result;
}

// The folders the output goes into under the output folder; false with
// the message when they cannot be made.
bool MakeOutputFolder(const std::string& output, std::string& message) {
    std::string error;
    if (MakeFolderFor(output, error)) return true;
    message = "Cannot save " + output + "! " + error;
    return false;
}

}  // namespace

PatchResult PatchFile(const Options& options, const BatchFile& file) {
    if (!file.failed.empty()) return Failed(file, file.failed);
    if (!file.skipped.empty()) {
        PatchResult result;
        result.record.path = file.input;
        result.record.state = FileRecord::State::kSkipped;
        result.record.note = file.skipped;
        result.log = "Skipped " + file.input + ": " + file.skipped + ".\n";
        return result;
    }
    const TRunEngine::SaveMode mode = SaveModeOf(options);
    std::string message;
    if (mode == TRunEngine::SaveMode::kWriteOutput && !MakeOutputFolder(file.output, message)) {
        return Failed(file, message);
    }
    BufferedReporter reporter(options.report.has_value());
    TCodeImage image;
    TRunEngine engine(reporter, image);
    engine.InputFileName = file.input;
    engine.OutputFileName = file.output;
    engine.BackupFileName = file.input + options.BackupSuffix();
    if (const auto error = SetUpRun(options, engine)) return Failed(file, *error);
    engine.ProcessFile(mode);

    PatchResult result;
    result.record = reporter.TakeRecord();
    result.record.path = file.input;
    TakeRunResults(engine, result.record);
    const bool written = mode == TRunEngine::SaveMode::kWriteOutput ||
                         (mode == TRunEngine::SaveMode::kReplaceInput && engine.RemovedCount() > 0);
    if (written && result.record.state == FileRecord::State::kDone) {
        result.record.output = file.output;
    }
    result.log = std::move(reporter.Log());
    result.errors = std::move(reporter.Errors());
    return result;
}

}  // namespace tarvix::cli
