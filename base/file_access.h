#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "code_image.h"

// Whole-file transfer between disk and memory: the few calls that differ
// between POSIX and Windows live behind these two functions.
namespace tarvix::files {

// The largest image a load accepts: the image's length is a signed 32-bit count.
inline constexpr std::int64_t kLargestImage = 2147483647;

// Opens the existing file for reading only, sharing it with other readers and
// writers, and reads it until its end into `image`, whatever size the system
// reports for it (pipes, FIFOs, devices and /proc files report none or a wrong
// one): `image` ends as exactly the bytes the file delivered. More than
// kLargestImage bytes fail. On a failed open `image` is unchanged; on a failed
// read it holds what was read; past the limit it is emptied. On Linux a large
// regular file is mapped rather than copied (MapFileIntoImage): the image then
// follows the file until it is written to, and saving it fails when the file
// changed meanwhile.
bool LoadWholeFile(const std::string& path, TCodeImage& image);

// Replaces the file at `path` with `bytes` so that it is never seen half
// written: the bytes go to a temporary file in the same folder, which is
// flushed to disk and then renamed over `path`. An existing file keeps its
// permission bits; a failure removes the temporary file and leaves `path` as
// it was. An existing file that is not writable fails before anything is
// written. An existing character device or FIFO is written into directly, as
// a shell redirection would; any other kind of file that is not a regular one
// fails without being touched.
bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes a copy of the file at `from` as the new file `to`, never over an
// existing one: the copy is written and flushed under a temporary name and
// then given its name in one step that fails when the name is taken, so `to`
// is either missing or complete, even after a signal that ends the process.
// The copy gets the permission bits of `from`.
bool CopyToNewFile(const std::string& from, const std::string& to);

// Removes the file at `path`; false when it could not.
bool RemoveFile(const std::string& path);

// Whether anything, even a dangling symbolic link, stands at `path`.
bool PathTaken(const std::string& path);

// Why the last failed LoadWholeFile, ReplaceWholeFile or CopyToNewFile on this
// thread failed, in the system's words ("No such file or directory"); empty
// when unknown.
const std::string& LastFailureReason();

}  // namespace tarvix::files
