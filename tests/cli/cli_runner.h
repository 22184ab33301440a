#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace tarvix::cli::testing {

struct CliResult {
    int status;
    std::string out;
    std::string err;
};

// Reads back what was written to `file` and closes it.
inline std::string TakeContents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

// Runs tarvix-cli in-process with `args`, capturing both streams.
inline CliResult RunWith(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = RunCli(args, out, err);
    return {status, TakeContents(out), TakeContents(err)};
}

}  // namespace tarvix::cli::testing
