#include "pe_checksum.h"

#include <array>
#include <cstring>

#include "byte_reader.h"
#include "pe_stream.h"

namespace tarvix::pe {
namespace {

// Offsets from the start of the PE signature and of the optional header, as
// Microsoft's PE format documentation gives them.
constexpr std::int64_t kFileHeaderOffset = 4;       // after "PE\0\0"
constexpr std::int64_t kSizeOfOptionalHeader = 16;  // in the file header
constexpr std::int64_t kOptionalHeaderOffset = kFileHeaderOffset + 20;
constexpr std::int64_t kCheckSumOffset = 64;  // the same in PE32 and PE32+
constexpr std::int64_t kCheckSumSize = 4;
constexpr std::int64_t kDataDirectoryEntrySize = 8;  // RVA, then size
constexpr std::int64_t kCertificateTable = 4;        // index of the directory
constexpr std::int64_t kDosPEHeaderOffset = 60;      // e_lfanew
constexpr std::uint8_t kPESignature[4] = {'P', 'E', 0, 0};

// Where the optional header's data directories start. NumberOfRvaAndSizes is
// the field just before them.
struct OptionalHeaderLayout {
    std::uint16_t magic;
    std::int64_t data_directories;
};

// clang-format off
constexpr std::array<OptionalHeaderLayout, 2> kLayouts = {{
    {0x10B,  96},  // PE32
    {0x20B, 112},  // PE32+
}};
// clang-format on

// An unknown magic is read as PE32, as the header listing reads it.
std::int64_t DataDirectoriesOffset(std::uint16_t magic) {
    for (const OptionalHeaderLayout& layout : kLayouts) {
        if (layout.magic == magic) return layout.data_directories;
    }
    return kLayouts[0].data_directories;
}

PEStream StreamOver(std::span<const std::uint8_t> image) {
    return PEStream(MemorySource(image));
}

// Reads a complete little-endian value of `width` (2 or 4) bytes at `offset`;
// none when the image does not hold it.
std::optional<std::uint32_t> ReadAt(PEStream& stream, std::int64_t offset, int width) {
    if (!stream.Holds(offset, width)) return std::nullopt;
    stream.Seek(offset);
    return width == 2 ? std::uint32_t{stream.ReadWordComplete()} : stream.ReadDWordComplete();
}

// Whether data directory 4 exists and has a size. It exists only when the
// optional header is long enough to hold its entry and NumberOfRvaAndSizes
// counts it; otherwise the bytes there belong to the section table.
bool HasCertificateTable(PEStream& stream, std::int64_t optional_header,
                         std::int64_t size_of_optional_header) {
    const auto magic = ReadAt(stream, optional_header, 2);
    if (!magic) return false;
    const std::int64_t directories = DataDirectoriesOffset(static_cast<std::uint16_t>(*magic));
    const std::int64_t entry = directories + kCertificateTable * kDataDirectoryEntrySize;
    if (entry + kDataDirectoryEntrySize > size_of_optional_header) return false;
    const auto count = ReadAt(stream, optional_header + directories - 4, 4);
    if (!count || *count <= kCertificateTable) return false;
    const auto size = ReadAt(stream, optional_header + entry + 4, 4);
    return size && *size != 0;
}

}  // namespace

ChecksumFields LocateChecksumFields(std::span<const std::uint8_t> image) {
    ChecksumFields fields;
    PEStream stream = StreamOver(image);

    // As the header listing does: the signature is looked for wherever
    // e_lfanew points, and a negative e_lfanew (as signed 32 bits) means no PE.
    const auto e_lfanew = ReadAt(stream, kDosPEHeaderOffset, 4);
    if (!e_lfanew) return fields;
    const std::int64_t pe_header = static_cast<std::int32_t>(*e_lfanew);
    std::uint8_t signature[4];
    if (!stream.Holds(pe_header, sizeof signature)) return fields;
    stream.Seek(pe_header);
    stream.ReadBuffer(signature);
    if (std::memcmp(signature, kPESignature, sizeof signature) != 0) return fields;

    const auto size_of_optional_header =
        ReadAt(stream, pe_header + kFileHeaderOffset + kSizeOfOptionalHeader, 2);
    if (!size_of_optional_header) return fields;
    const std::int64_t optional_header = pe_header + kOptionalHeaderOffset;

    // A field beyond SizeOfOptionalHeader would be the section table's bytes;
    // writing a checksum there would corrupt it.
    if (kCheckSumOffset + kCheckSumSize <= *size_of_optional_header) {
        const std::int64_t offset = optional_header + kCheckSumOffset;
        if (const auto stored = ReadAt(stream, offset, kCheckSumSize)) {
            fields.checksum_offset = offset;
            fields.stored_checksum = *stored;
        }
    }
    fields.has_certificate_table =
        HasCertificateTable(stream, optional_header, *size_of_optional_header);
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
        for (std::size_t i = 0; i < count; i += 4) {
            sum += LittleEndianDWord(chunk.data() + i);
        }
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
