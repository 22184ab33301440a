/*
 * Collects the ranges of executable bytes once, at construction, for the code tests in the header,
 * and turns RVAs into file offsets for the readers. The fixed-size reads and the string read go
 * through Offset, so a range that leaves its section's file bytes gives nullopt.
 */
#include "image_view.h"

#include <algorithm>

namespace tarvix::check {

// Both arguments are kept by reference, so the image bytes and the layout must outlive the view.
ImageView::ImageView(std::span<const std::uint8_t> image, const pe::PELayout& layout)
    : image_(image), layout_(layout) {
    // Sections are cut to the file's bytes when read (pe_layout.h).
    std::uint64_t first = UINT32_MAX;
    std::uint64_t end = 0;
    for (const pe::Section& section : layout.sections) {
        if (!section.executable || section.size == 0) continue;
        // IsCode searches these by binary search, so they must stay in ascending RVA order.
        code_.emplace_back(section.rva, section.size);
        first = std::min<std::uint64_t>(first, section.rva);
        end = std::max<std::uint64_t>(end, std::uint64_t{section.rva} + section.size);
    }
    // Without executable bytes the span stays 0, and IsCode rejects every RVA.
    if (first < end) {
        code_start_ = static_cast<std::uint32_t>(first);
        code_span_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, UINT32_MAX));
    }
}

std::int64_t ImageView::Offset(std::uint32_t rva, std::uint32_t count) const {
    const pe::Section* section = layout_.SectionAt(rva);
    // With a section at 0x1000 of 0x200 bytes, RVA 0x11FE leaves 2: a word fits, a dword gives -1.
    if (section == nullptr || count > section->size - (rva - section->rva)) return -1;
    const std::int64_t offset = section->file_offset + (rva - section->rva);
    return ByteReader(image_).Has(offset, count) ? offset : -1;
}

std::optional<std::uint8_t> ImageView::Byte(std::uint32_t rva) const {
    const std::int64_t offset = Offset(rva, 1);
    if (offset < 0) return std::nullopt;
    return ByteReader(image_).Byte(offset);
}

std::optional<std::uint16_t> ImageView::Word(std::uint32_t rva) const {
    const std::int64_t offset = Offset(rva, 2);
    if (offset < 0) return std::nullopt;
    return ByteReader(image_).Word(offset);
}

std::optional<std::uint32_t> ImageView::DWord(std::uint32_t rva) const {
    const std::int64_t offset = Offset(rva, 4);
    if (offset < 0) return std::nullopt;
    return ByteReader(image_).DWord(offset);
}

std::optional<std::uint32_t> ImageView::AddressAt(std::uint32_t rva) const {
    const auto value = DWord(rva);
    if (!value) return std::nullopt;
    return layout_.RvaOfAddress(*value);
}

std::optional<std::string_view> ImageView::ShortStringAt(std::uint32_t rva) const {
    const auto length = Byte(rva);
    if (!length) return std::nullopt;
    // The length byte counts too, up to 256 bytes in all; length 0 gives an empty string, not
    // nullopt.
    const std::int64_t offset = Offset(rva, 1u + *length);
    if (offset < 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(image_.data() + offset + 1), *length);
}

}  // namespace tarvix::check
