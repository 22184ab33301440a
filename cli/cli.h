#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace tarvix::cli {

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;  // a load, save or read failed
inline constexpr int kUsage = 2;
inline constexpr int kLogFailed = 3;  // the run succeeded, its log could not be written

// Runs tarvix-cli with `args` (without the program name), writing the log to
// `out` and messages to `err`. Returns the exit status.
int RunCli(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace tarvix::cli
