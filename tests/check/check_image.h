#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

// Builds small PE32 images for the removal check's tests: the headers, an
// executable section .text and a data section .data, with an entry point,
// exports, a TLS callback list and base relocations as asked.
namespace tarvix::check::fixture {

inline constexpr std::uint32_t kImageBase = 0x00400000;
inline constexpr std::uint32_t kTextRva = 0x1000;
inline constexpr std::uint32_t kTextRaw = 0x200;
inline constexpr std::uint32_t kTextSize = 0x400;  // .text is padded with INT3 to this size
inline constexpr std::uint32_t kDataRva = 0x2000;
inline constexpr std::uint32_t kDataRaw = kTextRaw + kTextSize;
inline constexpr std::uint32_t kDataSize = 0x400;

// The address of .text byte `offset` when loaded, and its file offset.
constexpr std::uint32_t TextAddress(std::uint32_t offset) {
    return kImageBase + kTextRva + offset;
}
constexpr std::int64_t TextFileOffset(std::uint32_t offset) {
    return kTextRaw + offset;
}

// Imports, when asked, sit at the end of .data: one library, up to four
// functions by name; the import slot of function `i` is at this RVA.
inline constexpr std::uint32_t kImportsAt = 0x300;  // from the start of .data
constexpr std::uint32_t ImportSlotAddress(int i) {
    return kImageBase + kDataRva + kImportsAt + 0x40 + 4 * static_cast<std::uint32_t>(i);
}

struct Relocation {
    std::uint32_t rva;
    int type = 3;  // HIGHLOW
};

struct CheckImage {
    std::vector<std::uint8_t> text;  // .text, from its start
    std::vector<std::uint8_t> data;  // .data, from its start, before the tables below
    std::optional<std::uint32_t> entry = kTextRva;  // AddressOfEntryPoint; nullopt: 0
    std::vector<std::uint32_t> exports;             // export address table
    std::vector<std::uint32_t> tls_callbacks;       // as RVAs
    std::vector<Relocation> relocations;
    // When set, the base relocation directory holds these bytes instead.
    std::optional<std::vector<std::uint8_t>> raw_relocations;
    std::uint32_t relocation_size_extra = 0;  // added to the directory's stated size
    std::vector<const char*> imports;         // function names, at most four
};

std::vector<std::uint8_t> Build(const CheckImage& image);

// Pieces of a section's bytes: a 32-bit address, little-endian; parts one
// after the other; `bytes` placed at `offset` of `base`, which grows with
// INT3 as needed.
std::vector<std::uint8_t> AddressBytes(std::uint32_t address);
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts);
std::vector<std::uint8_t> At(std::uint32_t offset, const std::vector<std::uint8_t>& bytes,
                             std::vector<std::uint8_t> base = {});

}  // namespace tarvix::check::fixture
