#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "large_table.h"

// What the removal check needs to know of a PE image: where its sections lie
// in the file, which of them hold code, and the addresses the file names as
// code or patches at load time. The headers and the section table come from
// the one walk of them (pe_structure.h); the tables they point to are read
// through ByteReader, so a crafted header cannot send a read outside the image.
namespace tarvix::pe {

struct Section {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;  // bytes present in the file, from file_offset on
    std::int64_t file_offset = 0;
    bool executable = false;
    bool discardable = false;  // not needed once loaded: debug information, relocations
};

// One field a base relocation patches, as file offsets.
struct RelocatedField {
    std::uint32_t offset = 0;  // images of 4 GiB or more are not checked
    std::uint8_t width = 0;
    bool holds_address = false;  // a full address (HIGHLOW, DIR64), worth following
};

struct PELayout {
    bool pe32_plus = false;
    std::uint64_t image_base = 0;
    std::vector<Section> sections;
    std::vector<std::uint32_t> entry_rvas;  // entry point, exports, TLS callbacks
    // Tens of thousands in a large DLL, grown field by field.
    FilledTable<RelocatedField> relocations;
    // Tables that hold no addresses of code: the resources and the base
    // relocations, as their directories name them ({rva, size}; 0 when none).
    std::pair<std::uint32_t, std::uint32_t> resources{};
    std::pair<std::uint32_t, std::uint32_t> base_relocations{};
    // The import address table slots, as RVAs and sorted, of the imported
    // functions that never return (see no_return_imports.h).
    std::vector<std::uint32_t> no_return_slots;

    // The section holding `rva` in the file, or null.
    const Section* SectionAt(std::uint32_t rva) const;
    // File offset of `rva`, or -1 when the file holds no byte there.
    std::int64_t FileOffset(std::uint32_t rva) const;
    // The RVA of a virtual address, or nullopt when it lies outside the image.
    // Inline: the check asks for every address-sized value it meets.
    std::optional<std::uint32_t> RvaOfAddress(std::uint64_t address) const {
        if (address < image_base || address - image_base > UINT32_MAX) return std::nullopt;
        if (address == 0) return std::nullopt;
        return static_cast<std::uint32_t>(address - image_base);
    }
    // Whether the import slot at `rva` holds a function that never returns.
    bool IsNoReturnSlot(std::uint32_t rva) const;
};

// The layout of `image`, or nullopt when it is no PE image with sections.
// Damaged tables (relocations, exports, TLS, imports) give what can be read
// of them.
std::optional<PELayout> ReadPELayout(const ByteReader& image);

}  // namespace tarvix::pe
