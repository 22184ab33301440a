#pragma once

#include <cstdint>
#include <optional>
#include <span>

// The PE checksum: the optional header's CheckSum field, which Windows checks
// for kernel drivers and some system DLLs, and the certificate table (data
// directory 4), whose signature no longer verifies once any byte changes.
namespace tarvix::pe {

struct ChecksumFields {
    // File offset of the CheckSum field; none when the image is not PE, its
    // optional header is too short to hold the field, or the field does not lie
    // whole inside the image.
    std::optional<std::int64_t> checksum_offset;
    std::uint32_t stored_checksum = 0;
    // Data directory 4 exists (inside the optional header, within
    // NumberOfRvaAndSizes, inside the image) and its size is not zero.
    bool has_certificate_table = false;
};

ChecksumFields LocateChecksumFields(std::span<const std::uint8_t> image);

// The 16-bit ones'-complement sum of the image as little-endian 16-bit words
// (an odd final byte is a word whose high byte is 0), with the 4 bytes at
// checksum_offset counted as zero, folded to 16 bits, plus the image's length.
std::uint32_t ComputeChecksum(std::span<const std::uint8_t> image, std::int64_t checksum_offset);

// The stored checksum is not zero and equals the computed one. A zero field
// means the file's producer did not set it, so nothing relies on it.
bool HasValidChecksum(std::span<const std::uint8_t> image, const ChecksumFields& fields);

// Computes the checksum of `image` and stores it in the CheckSum field that
// LocateChecksumFields found in it (its size unchanged since); answers the
// value stored, or none when `fields` name no field inside the image.
std::optional<std::uint32_t> UpdateChecksum(std::span<std::uint8_t> image,
                                            const ChecksumFields& fields);

}  // namespace tarvix::pe
