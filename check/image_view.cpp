#include "image_view.h"

namespace tarvix::check {

std::int64_t ImageView::Offset(std::uint32_t rva, std::uint32_t count) const {
    const pe::Section* section = layout_.SectionAt(rva);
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
    const std::int64_t offset = Offset(rva, 1u + *length);
    if (offset < 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(image_.data() + offset + 1), *length);
}

bool ImageView::IsCode(std::uint32_t rva) const {
    const pe::Section* section = layout_.SectionAt(rva);
    return section != nullptr && section->executable && Offset(rva, 1) >= 0;
}

bool ImageView::IsCodeAddress(std::uint32_t address) const {
    const auto rva = layout_.RvaOfAddress(address);
    return rva && IsCode(*rva);
}

}  // namespace tarvix::check
