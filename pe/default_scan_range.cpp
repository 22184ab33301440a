/*
 * Builds the range from parsed headers; the path overload parses them first.
 */
#include "default_scan_range.h"

#include "pe_tables.h"

namespace tarvix::pe {

ScanRange DefaultScanRange(const TPEFileInfo& info) {
    return {info.BaseOfCodeFileOffset(),
            ReadField(info.OptionalHeader(), tables::kOptSizeOfCode, 4)};
}

ScanRange DefaultScanRange(const std::string& path) {
    // The range holds plain numbers, so it outlives the temporary.
    return DefaultScanRange(TPEFileInfo(path, nfHex, TReadScope::kHeaders));
}

}  // namespace tarvix::pe
