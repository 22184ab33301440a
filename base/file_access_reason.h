#pragma once

#include <string>

// Where the platform units leave the reason behind files::LastFailureReason.
namespace tarvix::files {

void SetFailureReason(std::string reason);

}  // namespace tarvix::files
