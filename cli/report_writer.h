#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli_options.h"
#include "file_record.h"

namespace tarvix::cli {

// The version of the report's layout (packaging/tarvix-cli-report.schema.json):
// raised when a field changes meaning or goes; new fields may come without.
inline constexpr int kReportVersion = 1;

// The JSON report of a run over `records`, in the order given.
std::string ReportText(const Options& options, const std::vector<FileRecord>& records);

// Writes ReportText to `path` as a save writes its output: whole or not at
// all. False, after "tarvix-cli: cannot write the report PATH: REASON" on
// `err`, when it could not be written.
bool WriteReport(const std::string& path, const Options& options,
                 const std::vector<FileRecord>& records, std::FILE* err);

}  // namespace tarvix::cli
