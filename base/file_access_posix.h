#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "code_image.h"

// What only the POSIX file-access unit offers.
namespace tarvix::files {

// LoadWholeFile with another limit than kLargestImage, so that tests can feed
// endless input and see it stop without holding 2 GiB.
bool LoadWholeFileUpTo(const std::string& path, TCodeImage& image, std::int64_t largest);

// ReplaceWholeFile of `bytes` with `patch` laid over them: the file gets the
// patched bytes, `bytes` stay as they are (a mapped image's pages are never
// written, so never copied).
bool ReplaceWholeFile(const std::string& path, std::span<const std::uint8_t> bytes,
                      const TImagePatch& patch);

// A save begun before its bytes are final, so that writing the file and
// handing it to the disk overlap the work that decides the last few bytes:
// on a thread of its own, the bytes as they stand go to the temporary file
// ReplaceWholeFile would write, and the disk starts on them. Finish then
// writes only the bytes changed since, and flushes and renames as
// ReplaceWholeFile does. Whatever keeps the early writing from being used (the
// path is no missing or regular file, the temporary file cannot be created or
// written, the file at the path changed meanwhile) is left to Finish, which
// then removes the temporary file and saves the ordinary way: the failures,
// their reasons and the moment they are reported are ReplaceWholeFile's.
// While the temporary file exists, a signal that ends the process removes it.
class EarlySave {
public:
    // Starts writing `bytes` for `path`. Until Release, the bytes must not
    // change and must stay where they are. `alongside`, when given, runs on
    // the save's thread while the disk takes the bytes (or, when the save
    // could not begin, in Release), so that it needs no core of its own.
    EarlySave(const std::string& path, std::span<const std::uint8_t> bytes,
              std::function<void()> alongside = {});
    // Waits for the thread; a temporary file that Finish did not rename is removed.
    ~EarlySave();
    EarlySave(const EarlySave&) = delete;
    EarlySave& operator=(const EarlySave&) = delete;

    // Waits until the thread is done with the bytes, which may then change,
    // and with `alongside`.
    void Release();

    // Saves `bytes` with `patch` laid over them, as ReplaceWholeFile would, to
    // the path given at the start. `bytes` are the ones given at the start
    // (the same place and size); `changed` lists, ascending, every offset
    // where they or the patch may differ from what was given then.
    bool Finish(std::span<const std::uint8_t> bytes, const TImagePatch& patch,
                const std::vector<std::uint32_t>& changed);

    class Writer;

private:
    std::unique_ptr<Writer> writer_;
};

// How many bytes one write call may take at most (0: the usual pieces), so
// that tests can put the pieces' borders anywhere among the patched bytes.
void SetLargestWriteForTesting(std::size_t largest);

}  // namespace tarvix::files
