/*
 * Walks a PE file from the DOS header to the section table, keeping a copy of each header with the
 * count of bytes the file supplied. ReadPEStructure follows the offset stored at 60 to the
 * signature and goes on to the two headers behind it only if that matches. The field accessors
 * work on the copies, without the stream. ReadSectionTable is a separate step because its offset
 * and count come from the finished headers.
 */
#include "pe_structure.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "byte_reader.h"
#include "pe_stream.h"

namespace tarvix::pe {
namespace {

constexpr std::uint8_t kPESignature[4] = {'P', 'E', 0, 0};
constexpr std::uint16_t kMZ = 0x5A4D;
constexpr int kDosPEHeaderOffset = 60;  // e_lfanew

// Reads `out` at `offset` (missing bytes zero); answers the count the file held.
std::int64_t ReadInto(PEStream& stream, std::int64_t offset, std::span<std::uint8_t> out) {
    stream.Seek(offset);
    return static_cast<std::int64_t>(stream.Read(out));
}

// A field of a header copy of which `present` bytes came from the file.
std::uint32_t WholeField(std::span<const std::uint8_t> header, std::int64_t present, int offset,
                         int width) {
    // The reader spans the supplied bytes alone, so a field cut by the end of the file gives 0,
    // not a mix of real bytes and zero fill. With 18 bytes present, a 2-byte field at 16 is read
    // and one at 18 gives 0.
    const ByteReader reader(header.first(static_cast<std::size_t>(present)));
    if (!reader.Has(offset, width)) return 0;
    return width == 2 ? reader.Word(offset) : reader.DWord(offset);
}

}  // namespace

const OptionalHeaderForm* FormOf(std::uint16_t magic) {
    for (const OptionalHeaderForm& form : kOptionalHeaderForms) {
        if (form.magic == magic) return &form;
    }
    return nullptr;
}

bool PEStructure::IsMZ() const {
    return ByteReader(dos_header).Word(0) == kMZ;
}

std::uint32_t PEStructure::FileHeaderField(int offset, int width) const {
    return WholeField(file_header, file_header_present, offset, width);
}

std::uint32_t PEStructure::OptionalHeaderField(int offset, int width) const {
    return WholeField(optional_header, optional_header_present, offset, width);
}

// Tells a stored zero from a missing field, which FileHeaderField answers alike.
bool PEStructure::FileHeaderHolds(int offset, int width) const {
    return RangeInside(offset, width, file_header_present);
}

bool PEStructure::OptionalHeaderHolds(int offset, int width) const {
    return RangeInside(offset, width, optional_header_present);
}

std::uint16_t PEStructure::NumberOfSections() const {
    return static_cast<std::uint16_t>(FileHeaderField(kFileNumberOfSections, 2));
}

std::uint16_t PEStructure::SizeOfOptionalHeader() const {
    return static_cast<std::uint16_t>(FileHeaderField(kFileSizeOfOptionalHeader, 2));
}

std::optional<DataDirectory> PEStructure::Directory(const OptionalHeaderForm& form,
                                                    int index) const {
    const int entry = form.directories + 8 * index;
    // For PE32 and index 5 the entry starts at 96 + 40 = 136, so the count must be at least 6 and
    // the stated header size at least 144.
    if (std::int64_t{index} >= OptionalHeaderField(form.directory_count, 4) ||
        entry + 8 > SizeOfOptionalHeader())
        return std::nullopt;
    return DataDirectory{OptionalHeaderField(entry, 4), OptionalHeaderField(entry + 4, 4)};
}

PEStructure ReadPEStructure(PEStream& stream) {
    PEStructure headers;
    headers.dos_header_present = ReadInto(stream, 0, headers.dos_header);
    // When the file ends at or before byte 60 this is 0, and the signature is looked for at the
    // start of the file.
    headers.pe_header =
        static_cast<std::int32_t>(ByteReader(headers.dos_header).DWord(kDosPEHeaderOffset));
    std::uint8_t signature[PEStructure::kSignatureSize];
    // The count matters because of the zero fill: a file ending right after "PE" would otherwise
    // match the signature's two zero bytes.
    headers.is_pe = ReadInto(stream, headers.pe_header, signature) == sizeof signature &&
                    std::memcmp(signature, kPESignature, sizeof signature) == 0;
    if (!headers.is_pe) return headers;
    headers.file_header_present = ReadInto(stream, headers.FileHeaderOffset(), headers.file_header);
    // Reads the full 240 bytes whatever size the file header states, so the tail of the copy may
    // already be section table; Directory checks the stated size for that reason.
    headers.optional_header_present =
        ReadInto(stream, headers.OptionalHeaderOffset(), headers.optional_header);
    return headers;
}

SectionTable ReadSectionTable(PEStream& stream, std::int64_t offset, std::uint32_t count) {
    SectionTable table;
    std::uint8_t bytes[PEStructure::kSectionHeaderSize];
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t at = offset + PEStructure::kSectionHeaderSize * i;
        // Ends the loop at the file's end, so a large count adds no all-zero headers.
        if (at < 0 || at >= stream.Size()) break;
        const std::int64_t read = ReadInto(stream, at, bytes);
        const ByteReader header(bytes);
        table.headers.push_back({header.DWord(8), header.DWord(12), header.DWord(16),
                                 header.DWord(20), header.DWord(36)});
        // With the table at 400 and a 500-byte file, the headers at 400 and 440 are whole and the
        // one at 480 gets 20 bytes: three headers, whole is 2.
        if (read == PEStructure::kSectionHeaderSize) table.whole = table.headers.size();
    }
    return table;
}

}  // namespace tarvix::pe
