#pragma once

#include <cstdint>

#include "pe_file_info.h"

namespace tarvix::pe {

// The range the window prefills for a run: the scan takes its start as a file
// offset, so BaseOfCode (an RVA) is converted to the file offset of the code
// through the section that holds it. Taken as it stands, it would point the
// scan at whatever lies at that offset in the file, often data, and miss the
// code. Where no section holds BaseOfCode it is used unchanged (0 for a file
// that is not PE). The length is SizeOfCode.
struct ScanRange {
    std::uint32_t start;
    std::uint32_t length;
};

ScanRange DefaultScanRange(const TPEFileInfo& info);

}  // namespace tarvix::pe
