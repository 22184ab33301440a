#include "pe_checksum.h"

#include <array>

#include "byte_reader.h"
#include "pe_stream.h"
#include "pe_structure.h"

namespace tarvix::pe {
namespace {

constexpr std::int64_t kCheckSumSize = 4;
// The same offset in PE32 and PE32+.
constexpr int kCheckSumOffset = kPE32Form.checksum;

PEStream StreamOver(std::span<const std::uint8_t> image) {
    return PEStream(MemorySource(image));
}

// Whether data directory 4 exists and has a size. It exists only when the
// optional header is long enough to hold its entry and NumberOfRvaAndSizes
// counts it; otherwise the bytes there belong to the section table. An
// unknown magic is read as PE32, as the header listing reads it.
bool HasCertificateTable(const PEStructure& headers) {
    if (!headers.OptionalHeaderHolds(0, 2)) return false;
    const OptionalHeaderForm* form = FormOf(headers.Magic());
    const auto directory =
        headers.Directory(form != nullptr ? *form : kPE32Form, kCertificateTable);
    return directory && directory->size != 0;
}

}  // namespace

ChecksumFields LocateChecksumFields(std::span<const std::uint8_t> image) {
    ChecksumFields fields;
    PEStream stream = StreamOver(image);
    const PEStructure headers = ReadPEStructure(stream);

    // As the header listing does: the signature is looked for wherever
    // e_lfanew points, and a negative e_lfanew (as signed 32 bits) means no
    // PE; here e_lfanew and SizeOfOptionalHeader must be whole.
    if (headers.dos_header_present < PEStructure::kDosHeaderSize || !headers.is_pe ||
        !headers.FileHeaderHolds(kFileSizeOfOptionalHeader, 2))
        return fields;

    // A field beyond SizeOfOptionalHeader would be the section table's bytes;
    // writing a checksum there would corrupt it.
    if (kCheckSumOffset + kCheckSumSize <= headers.SizeOfOptionalHeader() &&
        headers.OptionalHeaderHolds(kCheckSumOffset, kCheckSumSize)) {
        fields.checksum_offset = headers.OptionalHeaderOffset() + kCheckSumOffset;
        fields.stored_checksum = headers.OptionalHeaderField(kCheckSumOffset, kCheckSumSize);
    }
    fields.has_certificate_table = HasCertificateTable(headers);
    return fields;
}

std::uint32_t ComputeChecksum(std::span<const std::uint8_t> image, std::int64_t checksum_offset) {
    PEStream stream = StreamOver(image);
    // A multiple of 4, so that no dword straddles two chunks.
    std::array<std::uint8_t, 16384> chunk;
    std::uint64_t sum = 0;
    while (stream.BeforeEnd()) {
        const std::int64_t chunk_start = stream.Position();
        const std::size_t count = stream.Read(chunk);
        for (std::int64_t k = 0; k < kCheckSumSize; ++k) {
            const std::int64_t at = checksum_offset + k - chunk_start;
            if (at >= 0 && at < static_cast<std::int64_t>(count)) {
                chunk[static_cast<std::size_t>(at)] = 0;
            }
        }
        // Summed as little-endian dwords, which is the same sum of words
        // modulo 0xFFFF (2^16 is 1 there) in half the additions. The last
        // dword of the image is completed by the zeros that Read puts after
        // it, so an odd final byte is a word whose high byte is 0.
        const ByteReader dwords(chunk);
        for (std::size_t i = 0; i < count; i += 4)
            sum += dwords.DWord(static_cast<std::int64_t>(i));
        if (count == 0) break;
    }
    // A 64-bit sum of dwords cannot overflow below 16 GiB, so the end-around
    // carries can all be added at the end; the fold keeps the value modulo
    // 0xFFFF.
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(image.size());
}

bool HasValidChecksum(std::span<const std::uint8_t> image, const ChecksumFields& fields) {
    return fields.checksum_offset && fields.stored_checksum != 0 &&
           fields.stored_checksum == ComputeChecksum(image, *fields.checksum_offset);
}

std::optional<std::uint32_t> UpdateChecksum(std::span<std::uint8_t> image,
                                            const ChecksumFields& fields) {
    if (!fields.checksum_offset || !StreamOver(image).Holds(*fields.checksum_offset, kCheckSumSize))
        return std::nullopt;
    const std::uint32_t checksum = ComputeChecksum(image, *fields.checksum_offset);
    const auto at = static_cast<std::size_t>(*fields.checksum_offset);
    for (std::size_t k = 0; k < static_cast<std::size_t>(kCheckSumSize); ++k) {
        image[at + k] = static_cast<std::uint8_t>(checksum >> (8 * k));
    }
    return checksum;
}

}  // namespace tarvix::pe
