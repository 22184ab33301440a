#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The one walk of a PE file's structure: the DOS header, the PE signature,
// the COFF file header, the optional header with its data directories, and
// the section table. The header reader, the PE checksum and the removal
// check's layout all find their way through it; each decides for itself what
// a header the file ends inside means.
namespace tarvix::pe {

class PEStream;

// A data directory entry: where a table lies in memory, and its size.
struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// Fields of the file header.
inline constexpr int kFileNumberOfSections = 2;
inline constexpr int kFileSizeOfOptionalHeader = 16;

// The data directories the readers look at, by index.
inline constexpr int kExportDirectory = 0;
inline constexpr int kImportDirectory = 1;
inline constexpr int kResourceDirectory = 2;
inline constexpr int kCertificateTable = 4;
inline constexpr int kBaseRelocationDirectory = 5;
inline constexpr int kTlsDirectory = 9;

// A 40-byte section header, the fields read of it.
struct SectionHeader {
    std::uint32_t virtual_size = 0;     // VirtualSize, offset 8
    std::uint32_t rva = 0;              // VirtualAddress, offset 12
    std::uint32_t file_size = 0;        // SizeOfRawData, offset 16
    std::uint32_t file_offset = 0;      // PointerToRawData, offset 20
    std::uint32_t characteristics = 0;  // offset 36
};

// Where the fields of an optional header lie, from its start, by its Magic.
struct OptionalHeaderForm {
    std::uint16_t magic;
    int entry_point;
    int image_base;
    int image_base_width;
    int checksum;
    int directory_count;  // NumberOfRvaAndSizes
    int directories;
    int tls_callbacks;  // AddressOfCallBacks, from the start of the TLS directory
};

inline constexpr std::uint16_t kMagicPE32 = 0x10B;
inline constexpr std::uint16_t kMagicPE32Plus = 0x20B;

// clang-format off
inline constexpr OptionalHeaderForm kOptionalHeaderForms[] = {
    {kMagicPE32,     16, 28, 4, 64,  92,  96, 12},
    {kMagicPE32Plus, 16, 24, 8, 64, 108, 112, 24},
};
// clang-format on
inline constexpr const OptionalHeaderForm& kPE32Form = kOptionalHeaderForms[0];

// The form of `magic`, or null for a magic neither PE32 nor PE32+.
const OptionalHeaderForm* FormOf(std::uint16_t magic);

// The headers as a walk over the file finds them. The copies hold the file's
// bytes, zero past its end; the counts say how many the file held.
struct PEStructure {
    static constexpr std::int64_t kDosHeaderSize = 64;
    static constexpr std::int64_t kSignatureSize = 4;
    static constexpr std::int64_t kFileHeaderSize = 20;
    static constexpr std::int64_t kSectionHeaderSize = 40;
    // As far into the optional header as any reader looks: PE32+ with its 16
    // data directories.
    static constexpr std::int64_t kOptionalHeaderReach = 240;

    std::array<std::uint8_t, kDosHeaderSize> dos_header{};
    std::int64_t dos_header_present = 0;
    // e_lfanew as signed 32 bits: where "PE\0\0" is looked for, whatever the
    // first two bytes are; a negative one reads nothing.
    std::int64_t pe_header = 0;
    // "PE\0\0" stands whole at pe_header.
    bool is_pe = false;
    std::array<std::uint8_t, kFileHeaderSize> file_header{};
    std::int64_t file_header_present = 0;
    std::array<std::uint8_t, kOptionalHeaderReach> optional_header{};
    std::int64_t optional_header_present = 0;

    // The file starts with "MZ".
    bool IsMZ() const;
    std::int64_t FileHeaderOffset() const { return pe_header + kSignatureSize; }
    std::int64_t OptionalHeaderOffset() const { return FileHeaderOffset() + kFileHeaderSize; }

    // A little-endian field of the file or optional header, width 2 or 4;
    // 0 unless the file holds it whole.
    std::uint32_t FileHeaderField(int offset, int width) const;
    std::uint32_t OptionalHeaderField(int offset, int width) const;
    bool FileHeaderHolds(int offset, int width) const;
    bool OptionalHeaderHolds(int offset, int width) const;

    std::uint16_t NumberOfSections() const;
    std::uint16_t SizeOfOptionalHeader() const;
    std::uint16_t Magic() const { return static_cast<std::uint16_t>(OptionalHeaderField(0, 2)); }

    // Data directory `index` as `form` places it; none unless
    // NumberOfRvaAndSizes counts it and the optional header, as long as
    // SizeOfOptionalHeader says, holds its entry (past it lies the section
    // table). A field the file does not hold whole reads 0.
    std::optional<DataDirectory> Directory(const OptionalHeaderForm& form, int index) const;

    // Where a loader finds the section table: right after the optional
    // header, as long as SizeOfOptionalHeader says.
    std::int64_t SectionTableOffset() const {
        return OptionalHeaderOffset() + SizeOfOptionalHeader();
    }
};

// Reads the headers from `stream` (its position is left anywhere).
PEStructure ReadPEStructure(PEStream& stream);

// The section headers of a table of `count` at `offset` that start inside the
// file; the last may be cut short by the end of the file, its missing bytes
// zero, and `whole` is then one less than their number.
struct SectionTable {
    std::vector<SectionHeader> headers;
    std::size_t whole = 0;
};
SectionTable ReadSectionTable(PEStream& stream, std::int64_t offset, std::uint32_t count);

}  // namespace tarvix::pe
