#pragma once

#include <cstdint>
#include <string>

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

// The same range for the file at `path`, read with the headers and the
// section table alone, so the range never depends on the import and export
// directories nor on the memory they would take. A file that is not PE gives
// {0, 0}, the whole file. Throws FileOpenError when the file cannot be opened.
ScanRange DefaultScanRange(const std::string& path);

}  // namespace tarvix::pe
