#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace tarvix::cli {

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;  // a load, save or read failed
inline constexpr int kUsage = 2;
// The run succeeded, its log could not be written; or a listing could not be written.
inline constexpr int kLogFailed = 3;

// Runs tarvix-cli with `args` (without the program name), writing the log to
// `out` and messages to `err`. Returns the exit status.
int RunCli(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace tarvix::cli
