#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

// How many bytes one write call may take at most (0: the usual pieces), so
// that tests can put the pieces' borders anywhere among the patched bytes.
void SetLargestWriteForTesting(std::size_t largest);

}  // namespace tarvix::files
