#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pe_checksum.h"

namespace tarvix {

// What replacing bytes does to a PE file beyond the code: its CheckSum no
// longer matches, and a signature over it no longer verifies. Taken from the
// image as loaded, before the scan changes it; AfterScan then keeps a valid
// checksum valid and reports a lost signature.
class PEIntegrity {
public:
    explicit PEIntegrity(std::span<const std::uint8_t> image);

    // When the scan changed the image (`changed`, from the scan's own count):
    // stores its new checksum if the input's was valid, and answers the lines
    // to log, in order. Nothing changed, nothing to do. Unless the image is
    // to be `saved` (a dry run), the lines say what a real run would do.
    std::vector<std::string> AfterScan(std::span<std::uint8_t> image, bool changed,
                                       bool saved = true) const;

    // Whether AfterScan, given a changed image, writes a new checksum into it.
    bool UpdatesChecksum() const { return checksum_valid_; }
    // Where AfterScan writes it: the 4 bytes from this file offset.
    std::int64_t ChecksumOffset() const { return fields_.checksum_offset.value_or(0); }

private:
    pe::ChecksumFields fields_;
    bool checksum_valid_ = false;
};

}  // namespace tarvix
