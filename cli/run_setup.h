#pragma once

#include <optional>
#include <string>

#include "cli_options.h"
#include "run_engine.h"

namespace tarvix::cli {

// Gives `engine` the range and the check mode that `options` ask for, for
// the file engine.InputFileName names. Without --start and --length, the
// range is the one the window's fields would hold after picking the file:
// the code of a PE file, the whole of any other, and the whole of a pipe or
// device, which gives its bytes only once. When not even the headers can be
// read, answers the reader's message ("Cannot open file ..."): the run must
// not go on, nor fall back to the whole file.
std::optional<std::string> SetUpRun(const Options& options, TRunEngine& engine);

}  // namespace tarvix::cli
