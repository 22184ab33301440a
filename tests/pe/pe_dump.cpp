// Prints what tarvix-cli's listings print for one file, section by section,
// for the comparison with an independent PE parser (pefile_diff.py).
#include <cstdio>
#include <string>

#include "default_scan_range.h"
#include "header_listing.h"
#include "pe_file_info.h"

namespace {

struct Section {
    const char* title;
    tarvix::cli::Listing listing;
};

// These run in table order, and the comparison depends on that order because each title opens its
// own part of the output.
constexpr Section kSections[] = {
    {"== dos", tarvix::cli::Listing::kDos},
    {"== headers", tarvix::cli::Listing::kHeaders},
    {"== imports", tarvix::cli::Listing::kImports},
    {"== exports", tarvix::cli::Listing::kExports},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pe_dump FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    for (const auto& section : kSections) {
        std::printf("%s\n", section.title);
        // Pushes the title out before PrintListing may write to stderr, so titles and messages
        // keep their order when both streams share one destination.
        std::fflush(stdout);
        if (tarvix::cli::PrintListing(path, section.listing, false, stdout, stderr) != 0) return 1;
    }
    // Reached once every listing has returned 0; the file is parsed again here because
    // PrintListing hands back only a status.
    const tarvix::pe::TPEFileInfo info(path, tarvix::pe::nfHex);
    const tarvix::pe::ScanRange range = tarvix::pe::DefaultScanRange(info);
    std::printf("== scan range\n%08X\t%08X\n", range.start, range.length);
    return 0;
}
