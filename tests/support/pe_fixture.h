#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Builds PE files byte by byte for the tests and the benchmarks: a DOS header,
// the PE signature, a COFF file header, a 224-byte PE32 optional header, a
// section table and one data section that holds the import and export tables;
// and the little-endian writes every other image builder uses.
namespace tarvix::pe::fixture {

// Where things land in a built file.
inline constexpr std::uint32_t kPEOffset = 0x80;
inline constexpr std::uint32_t kFileHeaderOffset = kPEOffset + 4;
inline constexpr std::uint32_t kOptionalHeaderOffset = kFileHeaderOffset + 20;
inline constexpr std::uint32_t kSectionTableOffset = kOptionalHeaderOffset + 224;
inline constexpr std::uint32_t kDataRva = 0x1000;  // the data section's VirtualAddress
inline constexpr std::uint32_t kDataRaw = 0x400;   // and its PointerToRawData
inline constexpr std::uint32_t kDelta = kDataRva - kDataRaw;

struct ImportEntry {
    std::string name;  // import by name when by_ordinal is false
    std::uint16_t hint_or_ordinal = 0;
    bool by_ordinal = false;
};

struct ImportDescriptor {
    std::string library;
    std::vector<ImportEntry> entries;
    bool lookup_rva_zero = false;  // entries only in the import address table
};

struct ExportName {
    std::string name;
    std::uint16_t index;  // into the export address table
};

struct Exports {
    std::uint32_t flags = 0;
    std::uint32_t ordinal_base = 1;
    std::vector<std::uint32_t> addresses;                             // the export address table
    std::vector<ExportName> names;                                    // in name pointer table order
    std::optional<std::uint32_t> number_of_functions = std::nullopt;  // default: addresses.size()
    std::optional<std::uint32_t> number_of_names = std::nullopt;      // default: names.size()
};

// File offsets and RVAs of what Build() laid out.
struct Layout {
    std::uint32_t import_directory_rva = 0;
    std::uint32_t export_directory_rva = 0;
    std::uint32_t export_ordinals_offset = 0;  // file offsets of the export tables
    std::uint32_t export_names_offset = 0;
    std::uint32_t export_addresses_offset = 0;
    std::uint32_t end_of_data = 0;  // file offset after the last table
};

class PEBuilder {
public:
    // A PE32 image for Intel 80386 with one data section at kDataRva.
    PEBuilder();

    PEBuilder& Dos16(std::uint32_t offset, std::uint16_t value);
    PEBuilder& Dos32(std::uint32_t offset, std::uint32_t value);
    PEBuilder& File16(std::uint32_t offset, std::uint16_t value);
    PEBuilder& File32(std::uint32_t offset, std::uint32_t value);
    PEBuilder& Opt16(std::uint32_t offset, std::uint16_t value);
    PEBuilder& Opt32(std::uint32_t offset, std::uint32_t value);
    // Adds a section header after the data section's.
    PEBuilder& Section(std::uint32_t virtual_address, std::uint32_t virtual_size,
                       std::uint32_t pointer_to_raw_data);
    PEBuilder& Import(ImportDescriptor descriptor);
    PEBuilder& Export(Exports exports);
    // The import and export tables start at this file offset (default kDataRaw);
    // the bytes before it are zeros.
    PEBuilder& DataStartsAt(std::uint32_t file_offset);

    std::vector<std::uint8_t> Build(Layout* layout = nullptr) const;

private:
    std::vector<std::uint8_t> headers_;
    std::vector<ImportDescriptor> imports_;
    std::optional<Exports> exports_;
    std::uint32_t data_start_ = kDataRaw;
    int extra_sections_ = 0;
};

// Writes the `size` low bytes of `value` at `offset`, least significant first,
// growing `bytes` as needed: every little-endian value of a built image.
void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value,
                     std::size_t size);
// Those bytes alone, for code and data put together piece by piece.
std::vector<std::uint8_t> LittleEndian(std::uint32_t value, std::size_t size);
// Little-endian writes that grow `bytes` as needed.
void Put16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
void PutText(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text);

}  // namespace tarvix::pe::fixture
