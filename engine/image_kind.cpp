/*
 * Turns a PE file's headers into a small summary and maps file offsets to RVAs through it.
 * DescribeImage fills the flags and the section list once; RvaOf then works from that list alone
 * and never reads the image again.
 */
#include "image_kind.h"

#include <algorithm>

#include "byte_source.h"
#include "pe_stream.h"
#include "pe_structure.h"

namespace tarvix {
namespace {

constexpr int kFileCharacteristics = 18;
constexpr std::uint32_t kImageFileDll = 0x2000;

}  // namespace

std::optional<std::uint32_t> ImageKind::RvaOf(std::int64_t offset) const {
    for (const Section& section : sections) {
        // Subtracting before comparing keeps the end of the section out of the sum. With
        // file_offset 0x400, size 0x200 and rva 0x1000, offset 0x410 gives 0x1010 and 0x600 is
        // outside. Where sections overlap, the first in the list wins.
        if (offset >= section.file_offset && offset - section.file_offset < section.size) {
            return static_cast<std::uint32_t>(section.rva + (offset - section.file_offset));
        }
    }
    return std::nullopt;
}

ImageKind DescribeImage(std::span<const std::uint8_t> image) {
    ImageKind kind;
    pe::PEStream stream(MemorySource(image));
    const pe::PEStructure headers = pe::ReadPEStructure(stream);
    // Without a PE header the flags stay false and the list empty, so RvaOf answers nullopt for
    // every offset.
    if (!headers.is_pe) return kind;
    kind.pe = true;
    kind.pe32_plus = headers.Magic() == pe::kMagicPE32Plus;
    kind.dll = (headers.FileHeaderField(kFileCharacteristics, 2) & kImageFileDll) != 0;
    // An unknown Magic has no form; the PE32 layout is used then.
    const pe::OptionalHeaderForm* form = pe::FormOf(headers.Magic());
    const auto relocations =
        headers.Directory(form != nullptr ? *form : pe::kPE32Form, pe::kBaseRelocationDirectory);
    kind.relocations = relocations && relocations->size != 0;
    const pe::SectionTable table =
        pe::ReadSectionTable(stream, headers.SectionTableOffset(), headers.NumberOfSections());
    for (std::size_t i = 0; i < table.whole; ++i) {
        // A file_size of 0x600 with a virtual_size of 0x5A4 counts as 0x5A4 bytes; a virtual_size
        // of 0 leaves file_size as it is.
        const pe::SectionHeader& header = table.headers[i];
        // The loader maps no more than VirtualSize of the file's bytes.
        const std::uint32_t mapped = header.virtual_size != 0
                                         ? std::min(header.file_size, header.virtual_size)
                                         : header.file_size;
        kind.sections.push_back({header.file_offset, mapped, header.rva});
    }
    return kind;
}

}  // namespace tarvix
