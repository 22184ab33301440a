#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvix {

// What kind of file an image is, as its headers say, and where its sections
// lie: for telling a candidate's RVA and for the JSON report.
struct ImageKind {
    struct Section {
        std::int64_t file_offset = 0;
        std::uint32_t size = 0;  // bytes that the file holds and the loader maps
        std::uint32_t rva = 0;
    };

    bool pe = false;           // "PE\0\0" where e_lfanew points
    bool pe32_plus = false;    // the optional header's Magic is PE32+
    bool dll = false;          // IMAGE_FILE_DLL
    bool relocations = false;  // a base relocation table of some size
    std::vector<Section> sections;

    // The RVA of the byte at file offset `offset`, when a section maps it.
    std::optional<std::uint32_t> RvaOf(std::int64_t offset) const;
};

// Reads only the headers and the section table; any image, PE or not, whole
// or cut short, gives an answer.
ImageKind DescribeImage(std::span<const std::uint8_t> image);

}  // namespace tarvix
