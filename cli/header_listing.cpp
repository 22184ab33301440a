#include "header_listing.h"

#include <exception>
#include <string_view>
#include <vector>

#include "pe_file_info.h"

namespace tarvix::cli {
namespace {

void PrintLine(std::FILE* out, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
}

void PrintLines(std::FILE* out, const std::vector<std::string>& lines) {
    for (const auto& line : lines) PrintLine(out, line);
}

void PrintImports(std::FILE* out, const pe::TPEFileInfo& info) {
    std::string line;
    for (const auto& library : info.ImportLibraries()) {
        PrintLine(out, library.LibraryName);
        for (const auto& item : library.Items) {
            line.assign(1, '\t').append(item.EntryName).append(1, '\t');
            line.append(info.FormatNumber(item.OrdinalOrHint));
            PrintLine(out, line);
        }
    }
}

void Print(std::FILE* out, const pe::TPEFileInfo& info, Listing what) {
    switch (what) {
        case Listing::kHeaders:
            PrintLines(out, info.GetFileHeaderLines());
            PrintLines(out, info.GetOptionalHeaderLines());
            break;
        case Listing::kDos:
            PrintLines(out, info.DosHeaderLines());
            break;
        case Listing::kImports:
            PrintImports(out, info);
            break;
        case Listing::kExports:
            // One line at a time: a crafted table can name millions of exports.
            info.ForEachExportLine([out](std::string_view line) { PrintLine(out, line); });
            break;
    }
}

// Each listing reads only what it shows: a file whose directories are damaged
// or huge still lists its headers, quickly.
pe::TReadScope ScopeOf(Listing what) {
    switch (what) {
        case Listing::kImports:
            return pe::TReadScope::kImports;
        case Listing::kExports:
            return pe::TReadScope::kExports;
        case Listing::kHeaders:
        case Listing::kDos:
            break;
    }
    return pe::TReadScope::kHeaders;
}

}  // namespace

int PrintListing(const std::string& path, Listing what, bool decimal, std::FILE* out,
                 std::FILE* err) {
    try {
        const pe::TPEFileInfo info(path, decimal ? pe::nfDecimal : pe::nfHex, ScopeOf(what));
        Print(out, info, what);
    } catch (const std::exception& error) {
        // A reader either exists complete or not at all: nothing reached `out`.
        std::fprintf(err, "%s\n", error.what());
        return 1;
    }
    std::fflush(out);
    return 0;
}

}  // namespace tarvix::cli
