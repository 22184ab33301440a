#include "pe_integrity.h"

#include <algorithm>

#include "integer_text.h"
#include "texts.h"

namespace tarvix {
namespace {

constexpr std::uint8_t kFWait = 0x9B;

std::int64_t CountFWaitBytes(std::span<const std::uint8_t> image) {
    return static_cast<std::int64_t>(std::count(image.begin(), image.end(), kFWait));
}

}  // namespace

PEIntegrity::PEIntegrity(std::span<const std::uint8_t> image)
    : fields_(pe::LocateChecksumFields(image)),
      checksum_valid_(pe::HasValidChecksum(image, fields_)) {
    // Only a file with something to keep or report pays for the count.
    if (checksum_valid_ || fields_.has_certificate_table) fwait_bytes_ = CountFWaitBytes(image);
}

std::vector<std::string> PEIntegrity::AfterScan(std::span<std::uint8_t> image) const {
    std::vector<std::string> lines;
    if (!checksum_valid_ && !fields_.has_certificate_table) return lines;
    if (CountFWaitBytes(image) == fwait_bytes_) return lines;
    if (fields_.has_certificate_table) lines.emplace_back(texts::kSignatureLost);
    if (checksum_valid_) {
        if (const auto checksum = pe::UpdateChecksum(image, fields_)) {
            lines.push_back(std::string(texts::kUpdatedChecksum) + HexFieldText(*checksum) + ".");
        }
    }
    return lines;
}

}  // namespace tarvix
