#pragma once

#include <string>

#include "batch_files.h"
#include "cli_options.h"
#include "file_record.h"

namespace tarvix::cli {

// What one file of a run over many leaves to be printed and summed up.
struct PatchResult {
    FileRecord record;
    std::string log;     // whole lines, each ending in "\n"
    std::string errors;  // the error messages, for standard error
};

// Runs the engine over `file` with an image of its own, as `options` ask:
// into its output, in place after a backup, or dry. Safe to call on several
// threads at once.
PatchResult PatchFile(const Options& options, const BatchFile& file);

}  // namespace tarvix::cli
