/*
 * Remembers the checksum fields and the checksum's validity before a scan, then repairs the
 * checksum and words the log lines afterwards.
 */
#include "pe_integrity.h"

#include "integer_text.h"
#include "texts.h"

namespace tarvix {

PEIntegrity::PEIntegrity(std::span<const std::uint8_t> image)
    : fields_(pe::LocateChecksumFields(image)),
      checksum_valid_(pe::HasValidChecksum(image, fields_)) {}

std::vector<std::string> PEIntegrity::AfterScan(std::span<std::uint8_t> image, bool changed,
                                                bool saved) const {
    std::vector<std::string> lines;
    if (!changed) return lines;
    if (fields_.has_certificate_table) {
        lines.emplace_back(saved ? texts::kSignatureLost : texts::kSignatureWouldBeLost);
    }
    // A checksum that was already wrong on loading is left alone. `saved` changes only the
    // wording: a dry run also stores the new checksum in the image in memory.
    if (checksum_valid_) {
        if (const auto checksum = pe::UpdateChecksum(image, fields_)) {
            const std::string_view words =
                saved ? texts::kUpdatedChecksum : texts::kWouldUpdateChecksum;
            lines.push_back(std::string(words) + HexFieldText(*checksum) + ".");
        }
    }
    return lines;
}

}  // namespace tarvix
