#include "pe_integrity.h"

#include "integer_text.h"
#include "texts.h"

namespace tarvix {

PEIntegrity::PEIntegrity(std::span<const std::uint8_t> image)
    : fields_(pe::LocateChecksumFields(image)),
      checksum_valid_(pe::HasValidChecksum(image, fields_)) {}

std::vector<std::string> PEIntegrity::AfterScan(std::span<std::uint8_t> image, bool changed) const {
    std::vector<std::string> lines;
    if (!changed) return lines;
    if (fields_.has_certificate_table) lines.emplace_back(texts::kSignatureLost);
    if (checksum_valid_) {
        if (const auto checksum = pe::UpdateChecksum(image, fields_)) {
            lines.push_back(std::string(texts::kUpdatedChecksum) + HexFieldText(*checksum) + ".");
        }
    }
    return lines;
}

}  // namespace tarvix
