#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "code_image.h"

// Whole-file transfer between disk and memory: the few calls that differ
// between POSIX and Windows live behind these two functions.
namespace tarvix::files {

// Opens the existing file for reading only, sharing it with other readers and
// writers, and reads all of it into `image`. A file larger than 2147483647
// bytes fails. On a failed open, size or allocation `image` is unchanged; if
// the read itself fails `image` has the file's size and holds what was read.
bool LoadWholeFile(const std::string& path, TCodeImage& image);

// Replaces the file at `path` with `bytes` so that it is never seen half
// written: the bytes go to a temporary file in the same folder, which is
// flushed to disk and then renamed over `path`. An existing file keeps its
// permission bits; a failure removes the temporary file and leaves `path` as
// it was. An existing file that is not writable fails before anything is
// written.
bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace tarvix::files
