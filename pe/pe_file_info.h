#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pe_errors.h"
#include "pe_structure.h"

namespace tarvix {
class ByteSource;
}  // namespace tarvix

// TPEFileInfo reads the headers of a PE/COFF file (always with the 32-bit PE32
// optional header layout) and its import and export directories, and renders
// them as lists of text lines "label<TAB>value".
namespace tarvix::pe {

class PEStream;

// How numbers are rendered in every line of a reader.
enum TNumberFormat : std::uint8_t {
    nfDecimal = 0,  // signed decimal: 332, -1
    nfHex = 1,      // the 32 bits as 16 uppercase hexadecimal digits: 000000000000014C
};

// What the reader keeps of the import directory; the views below read it.
struct ImportDirectory;
// What the reader keeps of the export directory.
struct ExportDirectory;

// One imported entry of a library.
struct TImportExportItem {
    std::string_view EntryName;      // empty for an import by ordinal
    std::int32_t OrdinalOrHint = 0;  // the ordinal, or the hint of an import by name (0..65535)
};

// Walks a view's entries by index; the entries are made as they are read. It
// holds a copy of the view, which is small, so it never outlives it.
template <typename View>
class IndexIterator {
public:
    IndexIterator(const View& view, std::size_t index) : view_(view), index_(index) {}
    auto operator*() const { return view_[index_]; }
    IndexIterator& operator++() {
        ++index_;
        return *this;
    }
    bool operator==(const IndexIterator& other) const { return index_ == other.index_; }

private:
    View view_;
    std::size_t index_;
};

// The imported entries of one library, in lookup-table order, descriptor after
// descriptor. Entries are 4 bytes each in the reader, their names held once in
// a copy of the file's bytes; the view and the names it gives stay valid as
// long as the reader that made them.
class TImportItems {
public:
    TImportItems() = default;
    TImportItems(const ImportDirectory* directory, std::span<const std::uint32_t> items)
        : directory_(directory), items_(items) {}

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    TImportExportItem operator[](std::size_t index) const;
    IndexIterator<TImportItems> begin() const { return {*this, 0}; }
    IndexIterator<TImportItems> end() const { return {*this, size()}; }

private:
    const ImportDirectory* directory_ = nullptr;
    std::span<const std::uint32_t> items_;
};

// One imported library. LibraryName is the name as the first descriptor
// naming the library spells it.
struct TImportExport {
    std::string_view LibraryName;
    TImportItems Items;
};

// The imported libraries, no two equal ignoring case, sorted by name ignoring
// case; valid as long as the reader.
class TImportLibraries {
public:
    explicit TImportLibraries(const ImportDirectory* directory) : directory_(directory) {}

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    TImportExport operator[](std::size_t index) const;
    IndexIterator<TImportLibraries> begin() const { return {*this, 0}; }
    IndexIterator<TImportLibraries> end() const { return {*this, size()}; }

private:
    const ImportDirectory* directory_;
};

// How much of a file a reader reads.
enum class TReadScope : std::uint8_t {
    kEverything,  // the headers, the section table and the import and export directories
    kHeaders,     // the headers and the section table: the lists of the directories stay empty
    kImports,     // the headers, the section table and the import directory
    kExports,     // the headers, the section table and the export directory
};

// All reading happens in the constructor, which either builds a complete
// reader or throws (FileOpenError, StreamReadError, std::bad_alloc) and
// releases what it built. The file is closed again when the constructor ends.
// A reader of a narrower scope never reads the directories outside it, so it
// can neither fail on them nor spend memory or time on them; one of scope
// kHeaders fails only when the file cannot be opened.
class TPEFileInfo {
public:
    using Lines = std::vector<std::string>;
    // Room for a library name: the reader reads up to 1024 bytes of one.
    using NameBuffer = std::array<std::uint8_t, 1024>;

    TPEFileInfo(const std::string& FileName, TNumberFormat NumberFormat,
                TReadScope Scope = TReadScope::kEverything);
    // Reads `bytes` as the file's content; they need to live only for the call.
    TPEFileInfo(std::span<const std::uint8_t> bytes, TNumberFormat NumberFormat,
                const std::string& FileName = {}, TReadScope Scope = TReadScope::kEverything);
    ~TPEFileInfo();
    TPEFileInfo(TPEFileInfo&&) noexcept;
    TPEFileInfo& operator=(TPEFileInfo&&) noexcept;

    const std::string& FileName() const { return file_name_; }
    TNumberFormat NumberFormat() const { return number_format_; }
    TReadScope Scope() const { return scope_; }
    // "P", "E", 0, 0 stand where DOS header bytes 60..63 point.
    bool IsPE() const { return is_pe_; }
    // The file starts with "MZ".
    bool IsMZ() const { return is_mz_; }

    // One entry per imported library, no two equal ignoring case, sorted by
    // name ignoring case.
    TImportLibraries ImportLibraries() const { return TImportLibraries(imports_.get()); }
    // "name<TAB>ordinal<TAB>address" per named export, sorted ignoring case;
    // lines of equal text keep the order of the name pointer table. The reader
    // keeps 4 bytes per export and the names' bytes once, so the lines are
    // made when asked for: ForEachExportLine makes one at a time.
    std::size_t ExportCount() const;
    Lines ExportLines() const;
    void ForEachExportLine(const std::function<void(std::string_view line)>& each) const;
    const Lines& DosHeaderLines() const { return dos_header_lines_; }
    // The COFF file header lines, or the single line "Not a PE File".
    const Lines& FileHeaderLines() const { return file_header_lines_; }
    const Lines& OptionalHeaderLines() const { return optional_header_lines_; }
    const Lines& GetFileHeaderLines() const { return file_header_lines_; }
    const Lines& GetOptionalHeaderLines() const { return optional_header_lines_; }

    // File offset of the first section header.
    std::int32_t SectionTableOffset() const { return section_table_offset_; }

    // The headers as stored in the file; bytes the file did not hold are zero,
    // and so are the file and optional headers of a file that is not PE.
    const std::array<std::uint8_t, 64>& DosHeader() const { return dos_header_; }
    const std::array<std::uint8_t, 20>& FileHeader() const { return file_header_; }
    const std::array<std::uint8_t, 224>& OptionalHeader() const { return optional_header_; }

    // BaseOfCode converted to a file offset through the section that holds it,
    // as the directories convert their RVAs; BaseOfCode itself when no section
    // holds it (and 0 for a file that is not PE).
    std::uint32_t BaseOfCodeFileOffset() const { return base_of_code_file_offset_; }

    std::string FormatNumber(std::int32_t value) const;
    // Appends what FormatNumber gives.
    void AppendNumber(std::string& text, std::int32_t value) const;
    // The text for FileHeader's Machine field; empty when the file is not PE.
    std::string MachineName() const;

private:
    struct ImportDescriptor;
    struct LastHintName;

    void Parse(std::unique_ptr<ByteSource> source);
    void ParseHeaders();
    void BuildDosHeaderLines();
    void BuildFileHeaderLines();
    void BuildOptionalHeaderLines();
    void ReadImports();
    void ReadImportEntries(const ImportDescriptor& descriptor, std::int32_t delta,
                           LastHintName& last);
    std::uint32_t HintNameItem(std::int64_t at);
    std::string_view ReadStringAt(std::int64_t offset, NameBuffer& buffer);
    // The same name, in the stream's own bytes where they hold all of it
    // (then valid only until the next read), else read into `buffer`.
    std::string_view PeekStringAt(std::int64_t offset, NameBuffer& buffer);
    void ReadExports();
    const SectionHeader* FindSection(std::int32_t rva) const;
    // The delta of a directory: VirtualAddress - PointerToRawData of the section
    // that holds the directory's RVA; none when no section holds it.
    std::optional<std::int32_t> DirectoryDelta(std::uint32_t rva);
    std::uint32_t ComputeBaseOfCodeFileOffset();

    // Set only while Parse runs.
    std::unique_ptr<PEStream> stream_;
    std::vector<SectionHeader> sections_;
    std::string file_name_;
    bool is_pe_ = false;
    bool is_mz_ = false;
    TReadScope scope_;
    // Null when the reader read no import directory.
    std::unique_ptr<ImportDirectory> imports_;
    // Null when the reader read no export directory with named exports.
    std::unique_ptr<ExportDirectory> exports_;
    Lines dos_header_lines_;
    Lines file_header_lines_;
    Lines optional_header_lines_;
    std::int32_t section_table_offset_ = 0;
    TNumberFormat number_format_;
    std::array<std::uint8_t, 64> dos_header_{};
    std::array<std::uint8_t, 20> file_header_{};
    std::array<std::uint8_t, 224> optional_header_{};
    std::uint32_t base_of_code_file_offset_ = 0;
    // Import items the walk may still add; see ReadImports.
    std::int64_t import_item_budget_ = 0;
};

// A little-endian field of a header copy, widened without sign; width 1, 2 or
// 4; 0 when the copy does not hold it.
std::uint32_t ReadField(std::span<const std::uint8_t> header, int offset, int width);

}  // namespace tarvix::pe
