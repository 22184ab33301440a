#pragma once

#include <string>
#include <vector>

#include "file_record.h"

namespace tarvix::cli {

// The table printed after the logs of a run over many files: per file the
// FWAITs removed and the candidates kept, with a count per reason, or why it
// was skipped or failed; then the totals.
std::string SummaryText(const std::vector<FileRecord>& records);

}  // namespace tarvix::cli
