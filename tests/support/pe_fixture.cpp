/*
 * Assembles test PE images in memory, and the little-endian writers below do the byte work. The
 * builder's constructor and setters edit a header buffer, while imports and exports are kept as
 * descriptions until Build. Build copies the headers, lays out the import tables and then the
 * export tables through one shared cursor, and finally points the data directories at them. Space
 * is reserved in the cursor first and filled afterwards, and the buffer grows with zeros, which
 * supply the terminators and unset fields.
 */
#include "pe_fixture.h"

namespace tarvix::pe::fixture {

namespace {

// Never shrinks and leaves existing bytes alone, so writes may come in any order.
void Grow(std::vector<std::uint8_t>& bytes, std::size_t size) {
    if (bytes.size() < size) bytes.resize(size, 0);
}

// Hands out space in the data section, as file offsets and RVAs.
class Cursor {
public:
    explicit Cursor(std::uint32_t file_offset) : offset_(file_offset) {}
    // Rounds the step up to a multiple of four: Take(5) advances by 8, so blocks keep the
    // alignment of the starting offset. It reserves without growing the buffer, which is left to
    // the writers.
    std::uint32_t Take(std::uint32_t size) {
        const std::uint32_t at = offset_;
        offset_ += (size + 3) & ~3u;
        return at;
    }
    std::uint32_t Offset() const { return offset_; }

private:
    std::uint32_t offset_;
};

// Holds only for the data section, whose file offset 0x400 maps to 0x1000; other sections have
// their own shift.
std::uint32_t Rva(std::uint32_t file_offset) {
    return file_offset + kDelta;
}

// PutText writes no terminator, so the extra byte reserved and grown here supplies the zero that
// ends the name.
std::uint32_t PutName(std::vector<std::uint8_t>& bytes, Cursor& cursor, const std::string& name) {
    const std::uint32_t at = cursor.Take(static_cast<std::uint32_t>(name.size() + 1));
    PutText(bytes, at, name);
    Grow(bytes, at + name.size() + 1);
    return Rva(at);
}

void LayOutImports(std::vector<std::uint8_t>& bytes, Cursor& cursor,
                   const std::vector<ImportDescriptor>& imports, Layout& layout) {
    // One descriptor more than there are imports: the all-zero one ends the table, so two imports
    // take 60 bytes.
    const auto table = cursor.Take(static_cast<std::uint32_t>(20 * (imports.size() + 1)));
    layout.import_directory_rva = Rva(table);
    for (std::size_t d = 0; d < imports.size(); ++d) {
        const ImportDescriptor& descriptor = imports[d];
        const std::uint32_t name_rva = PutName(bytes, cursor, descriptor.library);
        // Reserved before the hint/name entries, so the 4-byte slots stay contiguous while the
        // strings land after them.
        const auto lookup =
            cursor.Take(static_cast<std::uint32_t>(4 * (descriptor.entries.size() + 1)));
        for (std::size_t i = 0; i < descriptor.entries.size(); ++i) {
            const ImportEntry& entry = descriptor.entries[i];
            // The top bit marks an import by ordinal, so ordinal 7 becomes 0x80000007. By name,
            // the slot holds the RVA of a 2-byte hint followed by the text.
            std::uint32_t value = 0x80000000u | entry.hint_or_ordinal;
            if (!entry.by_ordinal) {
                const auto hint_name =
                    cursor.Take(static_cast<std::uint32_t>(2 + entry.name.size() + 1));
                Put16(bytes, hint_name, entry.hint_or_ordinal);
                PutText(bytes, hint_name + 2, entry.name);
                Grow(bytes, hint_name + 2 + entry.name.size() + 1);
                value = Rva(hint_name);
            }
            Put32(bytes, lookup + 4 * static_cast<std::uint32_t>(i), value);
        }
        // Covers the zero slot that ends the list, even when there are no entries or all are by
        // ordinal.
        Grow(bytes, lookup + 4 * (descriptor.entries.size() + 1));
        const std::uint32_t at = table + 20 * static_cast<std::uint32_t>(d);
        // With the flag set, a reader has to fall back on the address table at +16, which points
        // at the same slots.
        Put32(bytes, at + 0, descriptor.lookup_rva_zero ? 0 : Rva(lookup));
        Put32(bytes, at + 12, name_rva);
        Put32(bytes, at + 16, Rva(lookup));  // the import address table, as on disk
    }
    Grow(bytes, table + 20 * (imports.size() + 1));
}

void LayOutExports(std::vector<std::uint8_t>& bytes, Cursor& cursor, const Exports& exports,
                   Layout& layout) {
    // The directory and its three arrays are reserved before any name is written, so each array
    // stays contiguous and the strings follow.
    const auto directory = cursor.Take(40);
    const auto addresses = cursor.Take(static_cast<std::uint32_t>(4 * exports.addresses.size()));
    const auto names = cursor.Take(static_cast<std::uint32_t>(4 * exports.names.size()));
    const auto ordinals = cursor.Take(static_cast<std::uint32_t>(2 * exports.names.size()));
    for (std::size_t i = 0; i < exports.addresses.size(); ++i) {
        Put32(bytes, addresses + 4 * static_cast<std::uint32_t>(i), exports.addresses[i]);
    }
    for (std::size_t i = 0; i < exports.names.size(); ++i) {
        Put32(bytes, names + 4 * static_cast<std::uint32_t>(i),
              PutName(bytes, cursor, exports.names[i].name));
        // Entry i here pairs with name i, and its value indexes the address table without the
        // ordinal base added.
        Put16(bytes, ordinals + 2 * static_cast<std::uint32_t>(i), exports.names[i].index);
    }
    Put32(bytes, directory + 0, exports.flags);
    Put32(bytes, directory + 16, exports.ordinal_base);
    // An override changes only the stated count, not the array, so a test can claim more or fewer
    // entries than exist.
    Put32(
        bytes, directory + 20,
        exports.number_of_functions.value_or(static_cast<std::uint32_t>(exports.addresses.size())));
    Put32(bytes, directory + 24,
          exports.number_of_names.value_or(static_cast<std::uint32_t>(exports.names.size())));
    Put32(bytes, directory + 28, Rva(addresses));
    Put32(bytes, directory + 32, Rva(names));
    Put32(bytes, directory + 36, Rva(ordinals));
    // Brings reserved but unwritten space and padding into the file, as when the export lists are
    // empty.
    Grow(bytes, cursor.Offset());
    layout.export_directory_rva = Rva(directory);
    layout.export_addresses_offset = addresses;
    layout.export_names_offset = names;
    layout.export_ordinals_offset = ordinals;
}

}  // namespace

// Size must be at most 4, since shifting a 32-bit value by 32 or more is undefined. With size 2,
// 0x12345678 is stored as 78 56.
void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value,
                     std::size_t size) {
    Grow(bytes, offset + size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> LittleEndian(std::uint32_t value, std::size_t size) {
    std::vector<std::uint8_t> bytes;
    PutLittleEndian(bytes, 0, value, size);
    return bytes;
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    PutLittleEndian(bytes, offset, value, 2);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    PutLittleEndian(bytes, offset, value, 4);
}

void PutText(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text) {
    Grow(bytes, offset + text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(text[i]);
}

PEBuilder::PEBuilder() {
    PutText(headers_, 0, "MZ");
    Put32(headers_, 60, kPEOffset);
    // The explicit length keeps the two zero bytes, where a plain C string would stop after "PE".
    PutText(headers_, kPEOffset, std::string("PE\0\0", 4));
    File16(0, 0x014C);   // Machine: Intel 80386
    File16(2, 1);        // NumberOfSections
    File16(16, 224);     // SizeOfOptionalHeader
    File16(18, 0x2102);  // Characteristics: executable, 32-bit, DLL
    Opt16(0, 0x010B);    // Magic: PE32
    Opt32(92, 16);       // NumberOfRvaAndSizes
    const std::uint32_t section = kSectionTableOffset;
    PutText(headers_, section, ".data");
    // Deliberately roomy sizes, far beyond the bytes in the file, so the tables fall inside the
    // section without the header being updated.
    Put32(headers_, section + 8, 0x100000);  // VirtualSize
    Put32(headers_, section + 12, kDataRva);
    Put32(headers_, section + 16, 0x100000);  // SizeOfRawData
    Put32(headers_, section + 20, kDataRaw);
    Grow(headers_, kDataRaw);
}

PEBuilder& PEBuilder::Dos16(std::uint32_t offset, std::uint16_t value) {
    Put16(headers_, offset, value);
    return *this;
}
// Changing the PE offset at 60 does not move the headers; the File and Opt setters keep writing at
// the fixed positions.
PEBuilder& PEBuilder::Dos32(std::uint32_t offset, std::uint32_t value) {
    Put32(headers_, offset, value);
    return *this;
}
PEBuilder& PEBuilder::File16(std::uint32_t offset, std::uint16_t value) {
    Put16(headers_, kFileHeaderOffset + offset, value);
    return *this;
}
PEBuilder& PEBuilder::File32(std::uint32_t offset, std::uint32_t value) {
    Put32(headers_, kFileHeaderOffset + offset, value);
    return *this;
}
PEBuilder& PEBuilder::Opt16(std::uint32_t offset, std::uint16_t value) {
    Put16(headers_, kOptionalHeaderOffset + offset, value);
    return *this;
}
PEBuilder& PEBuilder::Opt32(std::uint32_t offset, std::uint32_t value) {
    Put32(headers_, kOptionalHeaderOffset + offset, value);
    return *this;
}

// Slot 0 belongs to the data section, so the first call writes at table + 40. Raw size is left
// unset. The table can hold 15 extra headers before reaching kDataRaw, where the tables start by
// default.
PEBuilder& PEBuilder::Section(std::uint32_t virtual_address, std::uint32_t virtual_size,
                              std::uint32_t pointer_to_raw_data) {
    ++extra_sections_;
    const std::uint32_t at = kSectionTableOffset + 40 * static_cast<std::uint32_t>(extra_sections_);
    Put32(headers_, at + 8, virtual_size);
    Put32(headers_, at + 12, virtual_address);
    Put32(headers_, at + 20, pointer_to_raw_data);
    // Overwrites any earlier count, so a deliberately wrong NumberOfSections must be set after the
    // last Section call.
    return File16(2, static_cast<std::uint16_t>(1 + extra_sections_));
}

PEBuilder& PEBuilder::Import(ImportDescriptor descriptor) {
    imports_.push_back(std::move(descriptor));
    return *this;
}

// Replaces an earlier export description, whereas Import accumulates descriptors in call order.
PEBuilder& PEBuilder::Export(Exports exports) {
    exports_ = std::move(exports);
    return *this;
}

PEBuilder& PEBuilder::DataStartsAt(std::uint32_t file_offset) {
    data_start_ = file_offset;
    return *this;
}

// Works on a copy of the headers, so one builder can build repeatedly with the same result.
std::vector<std::uint8_t> PEBuilder::Build(Layout* layout) const {
    std::vector<std::uint8_t> bytes = headers_;
    Grow(bytes, data_start_);
    Layout where;
    Cursor cursor(data_start_);
    if (!imports_.empty()) {
        LayOutImports(bytes, cursor, imports_, where);
        // Import is directory 1, at 96 + 8. This replaces an RVA set through Opt32, but the size
        // field beside it keeps the builder's value.
        Put32(bytes, kOptionalHeaderOffset + 104, where.import_directory_rva);
    }
    if (exports_) {
        LayOutExports(bytes, cursor, *exports_, where);
        Put32(bytes, kOptionalHeaderOffset + 96, where.export_directory_rva);
    }
    where.end_of_data = static_cast<std::uint32_t>(bytes.size());
    if (layout != nullptr) *layout = where;
    return bytes;
}

}  // namespace tarvix::pe::fixture
