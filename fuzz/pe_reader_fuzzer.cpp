// Reads arbitrary bytes as a PE file and checks what the reader promises:
// construction succeeds or fails with one of its own errors, every header line
// is "label<TAB>value", the lists have their fixed shapes and orders, and the
// memory the reader allocates stays within a fixed multiple of the input's
// size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_meter.h"
#include "case_insensitive.h"
#include "pe_file_info.h"

namespace {

using tarvix::pe::TPEFileInfo;

constexpr std::int64_t kBytesPerFileByte = 300;
constexpr std::int64_t kFixedBytes = std::int64_t{4} << 20;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool IsHeaderLine(const std::string& line) {
    const auto tab = line.find('\t');
    return tab != std::string::npos && tab > 0 && tab + 1 < line.size() &&
           line.find('\t', tab + 1) == std::string::npos;
}

bool IsHexNumber(std::string_view text) {
    return text.size() == 16 &&
           text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos &&
           text.starts_with("00000000");
}

// name<TAB>ordinal<TAB>address; the name may itself hold TABs.
bool IsExportLine(const std::string& line) {
    if (line.size() < 34) return false;
    const std::string_view tail = std::string_view(line).substr(line.size() - 34);
    return tail[0] == '\t' && tail[17] == '\t' && IsHexNumber(tail.substr(1, 16)) &&
           IsHexNumber(tail.substr(18));
}

void CheckShape(const TPEFileInfo& info, std::size_t size) {
    Check(info.DosHeaderLines().size() == 17, "17 DOS header lines");
    for (const auto& line : info.DosHeaderLines()) Check(IsHeaderLine(line), "DOS line shape");
    if (!info.IsPE()) {
        Check(info.FileHeaderLines() == std::vector<std::string>{"Not a PE File"}, "not-PE line");
        Check(info.OptionalHeaderLines().empty() && info.ImportLibraries().empty() &&
                  info.ExportLines().empty(),
              "not-PE lists empty");
        return;
    }
    Check(info.FileHeaderLines().size() == 7, "7 file header lines");
    const std::size_t optional = info.OptionalHeaderLines().size();
    Check(optional >= 28 && optional <= 33, "28 to 33 optional header lines");
    for (const auto& line : info.FileHeaderLines())
        Check(IsHeaderLine(line), "file header line shape");
    for (const auto& line : info.OptionalHeaderLines())
        Check(IsHeaderLine(line), "optional header line shape");

    std::size_t items = 0;
    const auto& libraries = info.ImportLibraries();
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        items += libraries[i].Items.size();
        if (i > 0) {
            Check(tarvix::pe::LessIgnoringCase(libraries[i - 1].LibraryName,
                                               libraries[i].LibraryName),
                  "libraries sorted and unique ignoring case");
        }
        for (const auto& item : libraries[i].Items) {
            Check(item.OrdinalOrHint >= 0 && item.OrdinalOrHint <= 0xFFFF,
                  "16-bit ordinal or hint");
            Check(item.EntryName.size() <= 256, "entry name at most 256 bytes");
        }
    }
    Check(items <= size / 4, "import items bounded by the file size");

    const auto exports = info.ExportLines();
    Check(exports.size() == info.ExportCount(), "export count");
    Check(exports.size() <= size / 4, "export lines bounded by the file size");
    for (std::size_t i = 0; i < exports.size(); ++i) {
        Check(IsExportLine(exports[i]), "export line shape");
        if (i > 0)
            Check(!tarvix::pe::LessIgnoringCase(exports[i], exports[i - 1]), "export lines sorted");
    }
}

// Names of at most 1024 (libraries) and 256 bytes (entries, exports), each
// from at least 20 or 4 bytes of the file, every line a string of its own;
// and, whatever the file's size, the tables of the 64 Ki ordinal indexes an
// export directory can address (about 2.8 MB).
void CheckMemory(std::int64_t peak, std::size_t size) {
    Check(peak <= kBytesPerFileByte * static_cast<std::int64_t>(size) + kFixedBytes,
          "memory within a fixed multiple of the file size");
}

std::optional<TPEFileInfo> Read(std::span<const std::uint8_t> bytes,
                                tarvix::pe::TNumberFormat format) {
    std::optional<TPEFileInfo> info;
    const std::int64_t peak = tarvix::fuzz::AllocationPeak([&] {
        try {
            info.emplace(bytes, format);
        } catch (const tarvix::pe::StreamReadError&) {
            info.reset();  // the only failure the content can cause
        }
    });
    CheckMemory(peak, bytes.size());
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvix::fuzz::InstallAllocationMeter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto hex = Read(bytes, tarvix::pe::nfHex);
    const auto decimal = Read(bytes, tarvix::pe::nfDecimal);
    Check(hex.has_value() == decimal.has_value(), "the number format does not decide failure");
    if (!hex) return 0;
    CheckMemory(tarvix::fuzz::AllocationPeak([&] { CheckShape(*hex, size); }), size);
    Check(hex->IsPE() == decimal->IsPE() && hex->IsMZ() == decimal->IsMZ(), "same MZ and PE");
    Check(hex->ExportCount() == decimal->ExportCount(), "same export count");
    Check(hex->ImportLibraries().size() == decimal->ImportLibraries().size(), "same libraries");
    Check(hex->OptionalHeaderLines().size() == decimal->OptionalHeaderLines().size(),
          "same optional lines");
    return 0;
}
