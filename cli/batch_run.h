#pragma once

#include <cstdio>

#include "cli_options.h"

namespace tarvix::cli {

// Patches every PE file that the paths of `options` name or hold, into the
// output folder or in place, on --jobs threads: each file's log whole on
// `out` and its error messages on `err`, in the order the files were named,
// then the summary table; the report when asked for. Answers the exit
// status: kFailure when any file could not be read or saved.
int RunBatch(const Options& options, std::FILE* out, std::FILE* err);

}  // namespace tarvix::cli
