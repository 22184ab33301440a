/*
 * Builds a reader in one pass: both constructors hand a byte source to Parse, which wraps it in a
 * stream and runs ParseHeaders. That copies the raw headers into members, loads the section table,
 * reads the directories the scope asks for, and renders the header fields as text lines from the
 * layouts in the tables namespace. The stream and the section list exist only during that pass, so
 * whatever depends on them, such as the file offset of BaseOfCode, is computed then and stored.
 */
#include <algorithm>

#include "export_directory.h"
#include "import_directory.h"
#include "pe_fields.h"
#include "pe_file_info.h"
#include "pe_stream.h"
#include "pe_structure.h"
#include "pe_tables.h"
#include "pe_texts.h"

namespace tarvix::pe {

namespace {

std::string Line(std::string_view label, std::string_view value) {
    std::string line;
    line.reserve(label.size() + 1 + value.size());
    line.append(label).append(1, '\t').append(value);
    return line;
}

// The first row with an equal value wins. An empty view means that no row matched, which callers
// test with empty() to choose their own fallback.
template <std::size_t N>
std::string_view TextFor(const std::array<tables::ValueText, N>& table, std::uint32_t value) {
    const auto row = std::find_if(table.begin(), table.end(),
                                  [value](const tables::ValueText& r) { return r.value == value; });
    return row == table.end() ? std::string_view{} : row->text;
}

}  // namespace

TPEFileInfo::TPEFileInfo(const std::string& FileName, TNumberFormat NumberFormat, TReadScope Scope)
    : file_name_(FileName), scope_(Scope), number_format_(NumberFormat) {
    Parse(OpenFileSource(FileName));
}

TPEFileInfo::TPEFileInfo(std::span<const std::uint8_t> bytes, TNumberFormat NumberFormat,
                         const std::string& FileName, TReadScope Scope)
    : file_name_(FileName), scope_(Scope), number_format_(NumberFormat) {
    Parse(MemorySource(bytes));
}

// The destructor and the moves are defaulted here because the header only forward-declares the
// types its unique_ptr members own, and deleting through those pointers needs complete types.
TPEFileInfo::~TPEFileInfo() = default;
TPEFileInfo::TPEFileInfo(TPEFileInfo&&) noexcept = default;
TPEFileInfo& TPEFileInfo::operator=(TPEFileInfo&&) noexcept = default;

void TPEFileInfo::Parse(std::unique_ptr<ByteSource> source) {
    stream_ = std::make_unique<PEStream>(std::move(source));
    try {
        ParseHeaders();
    } catch (...) {
        // The stream and sections go on failure as well as on success, then the exception passes
        // on to whoever is constructing the reader.
        stream_.reset();
        sections_ = {};
        throw;
    }
    stream_.reset();
    sections_ = {};
}

void TPEFileInfo::ParseHeaders() {
    const PEStructure headers = ReadPEStructure(*stream_);
    dos_header_ = headers.dos_header;
    is_mz_ = headers.IsMZ();
    is_pe_ = headers.is_pe;

    // Built before the PE test, so a file that is not PE still gets its DOS header lines.
    BuildDosHeaderLines();
    if (!is_pe_) {
        file_header_lines_.emplace_back(texts::kNotAPEFile);
        return;
    }
    // Always the 224 bytes of PE32, whatever SizeOfOptionalHeader says; the
    // section table follows what the file held of them.
    file_header_ = headers.file_header;
    std::copy_n(headers.optional_header.begin(), optional_header_.size(), optional_header_.begin());
    // With FileHeaderOffset() 132, 20 file header bytes and 240 optional header bytes present,
    // this gives 132 + 20 + 224 = 376. In a truncated file the smaller present counts move it
    // down.
    section_table_offset_ = static_cast<std::int32_t>(
        headers.FileHeaderOffset() + headers.file_header_present +
        std::min<std::int64_t>(headers.optional_header_present, std::ssize(optional_header_)));
    sections_ =
        ReadSectionTable(*stream_, section_table_offset_, headers.NumberOfSections()).headers;

    // The sections must be loaded by now: DirectoryDelta and ComputeBaseOfCodeFileOffset both
    // search them through FindSection.
    if (scope_ == TReadScope::kEverything || scope_ == TReadScope::kImports) ReadImports();
    if (scope_ == TReadScope::kEverything || scope_ == TReadScope::kExports) ReadExports();
    base_of_code_file_offset_ = ComputeBaseOfCodeFileOffset();
    BuildOptionalHeaderLines();
    BuildFileHeaderLines();
}

std::string TPEFileInfo::MachineName() const {
    if (!is_pe_) return {};
    const std::string_view name = TextFor(tables::kMachineNames, ReadField(file_header_, 0, 2));
    return std::string(name.empty() ? texts::kUnknownCpu : name);
}

// The first section in table order whose memory holds `rva`. Headers past the
// end of the file would read as zeros, and a zero VirtualSize holds no RVA.
const SectionHeader* TPEFileInfo::FindSection(std::int32_t rva) const {
    for (const SectionHeader& section : sections_) {
        // Signed 32-bit comparisons, the end wrapping as 32-bit arithmetic does.
        const std::int32_t start = Wrap(section.rva);
        // The end is exclusive: start 0x1000 with size 0x500 holds 0x14FF but not 0x1500. Start
        // 0x7FFFF000 with size 0x2000 wraps to a negative end, so that section holds nothing.
        const std::int32_t end = Wrap(section.rva + section.virtual_size);
        if (start <= rva && rva < end) return &section;
    }
    return nullptr;
}

// For BaseOfCode 0x1200 in a section with VirtualAddress 0x1000 and PointerToRawData 0x400, the
// delta is 0xC00 and the result 0x600.
std::uint32_t TPEFileInfo::ComputeBaseOfCodeFileOffset() {
    const std::uint32_t base_of_code = ReadField(optional_header_, tables::kOptBaseOfCode, 4);
    const SectionHeader* section = FindSection(Wrap(base_of_code));
    if (section == nullptr) return base_of_code;
    return static_cast<std::uint32_t>(OffsetOf(base_of_code, DeltaOf(*section)));
}

std::optional<std::int32_t> TPEFileInfo::DirectoryDelta(std::uint32_t rva) {
    const SectionHeader* section = FindSection(Wrap(rva));
    // No section has to stay distinct from a delta of 0, which is valid when a section's
    // VirtualAddress equals its PointerToRawData.
    if (section == nullptr) return std::nullopt;
    return DeltaOf(*section);
}

void TPEFileInfo::BuildDosHeaderLines() {
    dos_header_lines_.clear();
    for (const auto& field : tables::kDosHeaderFields) {
        const std::uint32_t value = ReadField(dos_header_, field.offset, field.width);
        // Wrap makes a 4-byte 0xFFFFFFFF print as -1 in decimal, while a 2-byte 0xFFFF was widened
        // without sign and prints as 65535.
        dos_header_lines_.push_back(Line(field.label, FormatNumber(Wrap(value))));
    }
}

void TPEFileInfo::BuildFileHeaderLines() {
    file_header_lines_.clear();
    for (const auto& field : tables::kFileHeaderFields) {
        const std::uint32_t value = ReadField(file_header_, field.offset, field.width);
        const std::string text =
            field.render == tables::Render::kMachine ? MachineName() : FormatNumber(Wrap(value));
        file_header_lines_.push_back(Line(field.label, text));
    }
}

void TPEFileInfo::BuildOptionalHeaderLines() {
    optional_header_lines_.clear();
    for (const auto& field : tables::kOptionalHeaderFields) {
        const std::uint32_t value = ReadField(optional_header_, field.offset, field.width);
        switch (field.render) {
            case tables::Render::kSubsystem:
                // Values outside the table give no line at all.
                if (const auto text = TextFor(tables::kSubsystems, value); !text.empty()) {
                    optional_header_lines_.push_back(Line(field.label, text));
                }
                break;
            case tables::Render::kDllCharacteristics:
                // Each table bit set in the value adds its own line under the same label, in table
                // order; a value with none of them adds no line.
                for (const auto& bit : tables::kDllCharacteristics) {
                    if (value & bit.value)
                        optional_header_lines_.push_back(Line(field.label, bit.text));
                }
                break;
            case tables::Render::kLoaderFlags: {
                // Every value gets one line; one without a text shows as a number.
                const auto text = TextFor(tables::kLoaderFlags, value);
                optional_header_lines_.push_back(Line(
                    field.label, text.empty() ? FormatNumber(Wrap(value)) : std::string(text)));
                break;
            }
            case tables::Render::kNumber:
            case tables::Render::kMachine:
                optional_header_lines_.push_back(Line(field.label, FormatNumber(Wrap(value))));
                break;
        }
    }
}

}  // namespace tarvix::pe
