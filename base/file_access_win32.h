#pragma once

#include <string>

// What only the Windows file-access unit offers.
namespace tarvix::files {

// True when `path` names something that gives its bytes only once: a pipe,
// a device, or standard input ("CON", "CONIN$"; see LoadWholeFile).
bool ReadableOnlyOnce(const std::string& path);

// For a process about to end (Ctrl+C, Ctrl+Break, a closed console): removes
// the temporary file of a save under way, as the POSIX save does on SIGINT,
// and keeps every save from creating, renaming or removing a file from then
// on, so none can complete. Safe on any thread, with or without a save under
// way; it waits at most for a rename in progress.
void AbandonSaveInProgress();

}  // namespace tarvix::files
