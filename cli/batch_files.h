#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvix::cli {

// One file of a whole-program run, as the paths named on the command line
// and the folders walked give it.
struct BatchFile {
    std::string input;
    // Where the patched file goes: under the output folder, the path below
    // the named folder kept; or the input itself, in place.
    std::string output;
    // Why it is left alone ("not a PE file"); empty when it is to be patched.
    std::string skipped;
    // The message for a file that could not even be looked at, a failure of
    // the run ("Cannot open file ...").
    std::string failed;
};

struct BatchRequest {
    std::vector<std::string> paths;
    bool recursive = false;
    std::optional<std::string> output_dir;  // none: in place
    // The ending of a backup's name: a file so named beside the file it
    // backs up is skipped, so that a second run patches no backup.
    std::string backup_suffix = ".orig";
};

// The files a run over `request.paths` patches, skips or fails on, in the
// order named, each folder's files in the order of their names. A folder is
// walked for PE files, told by their MZ and PE headers; a file named on the
// command line is tested the same way. A symbolic link met in a folder is
// followed only to a file inside the folder named; a file met twice (through
// two links, or named twice) is patched once, and a backup found beside its
// file is skipped.
std::vector<BatchFile> CollectBatchFiles(const BatchRequest& request);

// Whether the file at `path` starts with the MZ header and carries the PE
// signature where the MZ header's e_lfanew points; an unreadable file answers
// nullopt, with the system's reason in `error`.
std::optional<bool> LooksLikePE(const std::string& path, std::string& error);

}  // namespace tarvix::cli
