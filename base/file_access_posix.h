#pragma once

#include <cstdint>
#include <string>

#include "code_image.h"

// What only the POSIX file-access unit offers.
namespace tarvix::files {

// LoadWholeFile with another limit than kLargestImage, so that tests can feed
// endless input and see it stop without holding 2 GiB.
bool LoadWholeFileUpTo(const std::string& path, TCodeImage& image, std::int64_t largest);

}  // namespace tarvix::files
