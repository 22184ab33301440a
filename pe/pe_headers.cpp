#include <algorithm>
#include <cstring>

#include "export_directory.h"
#include "import_directory.h"
#include "pe_fields.h"
#include "pe_file_info.h"
#include "pe_stream.h"
#include "pe_tables.h"
#include "pe_texts.h"

namespace tarvix::pe {

namespace {

constexpr std::uint8_t kPESignature[4] = {'P', 'E', 0, 0};
constexpr std::uint16_t kMZ = 0x5A4D;
constexpr std::int64_t kSectionHeaderSize = 40;

std::string Line(std::string_view label, std::string_view value) {
    std::string line;
    line.reserve(label.size() + 1 + value.size());
    line.append(label).append(1, '\t').append(value);
    return line;
}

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

TPEFileInfo::~TPEFileInfo() = default;
TPEFileInfo::TPEFileInfo(TPEFileInfo&&) noexcept = default;
TPEFileInfo& TPEFileInfo::operator=(TPEFileInfo&&) noexcept = default;

void TPEFileInfo::Parse(std::unique_ptr<ByteSource> source) {
    stream_ = std::make_unique<PEStream>(std::move(source));
    try {
        ParseHeaders();
    } catch (...) {
        stream_.reset();
        throw;
    }
    stream_.reset();
}

void TPEFileInfo::ParseHeaders() {
    stream_->Read(dos_header_);
    is_mz_ = ReadField(dos_header_, tables::kDosSignatureOffset, 2) == kMZ;

    // The signature is looked for whatever the first two bytes are. A negative
    // offset (as signed 32 bits) reads nothing, so the file is not PE.
    stream_->Seek(Wrap(ReadField(dos_header_, tables::kDosPEHeaderOffset, 4)));
    std::uint8_t signature[4];
    is_pe_ = stream_->Read(signature) == sizeof signature &&
             std::memcmp(signature, kPESignature, sizeof signature) == 0;

    BuildDosHeaderLines();
    if (!is_pe_) {
        file_header_lines_.emplace_back(texts::kNotAPEFile);
        return;
    }
    // Always the 224 bytes of PE32, whatever SizeOfOptionalHeader says.
    stream_->Read(file_header_);
    stream_->Read(optional_header_);
    section_table_offset_ = static_cast<std::int32_t>(stream_->Position());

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

bool TPEFileInfo::FindSection(std::int32_t rva, SectionHeader& header) {
    const std::uint32_t count = ReadField(file_header_, tables::kFileNumberOfSections, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t offset = section_table_offset_ + kSectionHeaderSize * i;
        // Past the end every header reads as zeros, and a zero VirtualSize
        // holds no RVA: no later section can match.
        if (offset >= stream_->Size()) break;
        std::uint8_t bytes[kSectionHeaderSize];
        stream_->Seek(offset);
        stream_->Read(bytes);
        header.VirtualSize = ReadField(bytes, 8, 4);
        header.VirtualAddress = ReadField(bytes, 12, 4);
        header.SizeOfRawData = ReadField(bytes, 16, 4);
        header.PointerToRawData = ReadField(bytes, 20, 4);
        // Signed 32-bit comparisons, the end wrapping as 32-bit arithmetic does.
        const std::int32_t start = Wrap(header.VirtualAddress);
        const std::int32_t end = Wrap(header.VirtualAddress + header.VirtualSize);
        if (start <= rva && rva < end) return true;
    }
    return false;
}

std::uint32_t TPEFileInfo::ComputeBaseOfCodeFileOffset() {
    const std::uint32_t base_of_code = ReadField(optional_header_, tables::kOptBaseOfCode, 4);
    SectionHeader section;
    if (!FindSection(Wrap(base_of_code), section)) return base_of_code;
    return static_cast<std::uint32_t>(OffsetOf(base_of_code, DeltaOf(section)));
}

std::optional<std::int32_t> TPEFileInfo::DirectoryDelta(std::uint32_t rva) {
    SectionHeader section;
    if (!FindSection(Wrap(rva), section)) return std::nullopt;
    return DeltaOf(section);
}

void TPEFileInfo::BuildDosHeaderLines() {
    dos_header_lines_.clear();
    for (const auto& field : tables::kDosHeaderFields) {
        const std::uint32_t value = ReadField(dos_header_, field.offset, field.width);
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
