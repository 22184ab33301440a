#include "header_listing.h"

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include "pe_file_info.h"

namespace tarvix::cli {
namespace {

// The listing's way to standard output, in batches of about 64 KiB: a
// crafted file can list millions of lines. The first write that fails is
// remembered with its reason and every line after it is dropped.
class ListingOutput {
public:
    static constexpr std::size_t kBatch = std::size_t{64} << 10;

    explicit ListingOutput(std::FILE* out) : out_(out) { held_.reserve(kBatch + 1024); }

    void Line(std::string_view line) {
        held_.append(line).append(1, '\n');
        if (held_.size() >= kBatch) WriteHeld();
    }

    // Writes out everything held; false when any write failed.
    bool Finish() {
        WriteHeld();
        if (error_ == 0) {
            errno = 0;
            if (std::fflush(out_) != 0) Fail();
        }
        return error_ == 0;
    }

    int Error() const { return error_; }

private:
    void WriteHeld() {
        if (error_ == 0 && !held_.empty()) {
            errno = 0;
            if (std::fwrite(held_.data(), 1, held_.size(), out_) != held_.size()) Fail();
        }
        held_.clear();
    }

    void Fail() { error_ = errno != 0 ? errno : EIO; }

    std::FILE* out_;
    std::string held_;
    int error_ = 0;
};

void PrintLines(ListingOutput& out, const std::vector<std::string>& lines) {
    for (const auto& line : lines) out.Line(line);
}

void PrintImports(ListingOutput& out, const pe::TPEFileInfo& info) {
    std::string line;
    for (const auto& library : info.ImportLibraries()) {
        out.Line(library.LibraryName);
        for (const auto& item : library.Items) {
            line.assign(1, '\t').append(item.EntryName).append(1, '\t');
            info.AppendNumber(line, item.OrdinalOrHint);
            out.Line(line);
        }
    }
}

void Print(ListingOutput& out, const pe::TPEFileInfo& info, Listing what) {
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
            info.ForEachExportLine([&out](std::string_view line) { out.Line(line); });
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
    ListingOutput output(out);
    try {
        const pe::TPEFileInfo info(path, decimal ? pe::nfDecimal : pe::nfHex, ScopeOf(what));
        Print(output, info, what);
    } catch (const std::exception& error) {
        // A reader either exists complete or not at all: nothing reached `out`.
        std::fprintf(err, "%s\n", error.what());
        return kListingFailed;
    }
    if (output.Finish()) return kListingWritten;
    // Nobody reads any more: end quietly, as other tools at the head of a
    // pipe do (they die of SIGPIPE, which ends this one too where it is not
    // ignored).
    if (output.Error() == EPIPE) return kListingNotWritten;
    std::fprintf(err, "tarvix-cli: the listing could not be written: %s\n",
                 std::generic_category().message(output.Error()).c_str());
    std::fflush(err);
    return kListingNotWritten;
}

}  // namespace tarvix::cli
