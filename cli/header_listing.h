#pragma once

#include <cstdio>
#include <string>

// The header reader's lists for tarvix-cli.
namespace tarvix::cli {

enum class Listing {
    kHeaders,  // the file header lines, then the optional header lines
    kDos,      // the DOS header lines
    kImports,  // each library, then "<TAB>name<TAB>ordinal or hint" per entry
    kExports,  // the export lines
};

// Reads the file at `path` and prints the chosen list to `out`, one line each,
// numbers in hexadecimal unless `decimal`. Returns 0, or 1 after printing the
// reader's failure message ("Cannot open file ...", "Stream read error") on `err`.
int PrintListing(const std::string& path, Listing what, bool decimal, std::FILE* out,
                 std::FILE* err);

}  // namespace tarvix::cli
