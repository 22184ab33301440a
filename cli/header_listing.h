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

// What PrintListing returns: the exit statuses of tarvix-cli.
inline constexpr int kListingWritten = 0;
inline constexpr int kListingFailed = 1;      // the file could not be read
inline constexpr int kListingNotWritten = 3;  // standard output could not be written

// Reads the file at `path` and prints the chosen list to `out`, one line each,
// numbers in hexadecimal unless `decimal`. Returns kListingWritten; or
// kListingFailed after printing the reader's failure message ("Cannot open
// file ...", "Stream read error") on `err`; or kListingNotWritten when a
// write to `out` failed, after printing "tarvix-cli: the listing could not be
// written: REASON" on `err`, except for a closed pipe, which ends quietly.
int PrintListing(const std::string& path, Listing what, bool decimal, std::FILE* out,
                 std::FILE* err);

}  // namespace tarvix::cli
