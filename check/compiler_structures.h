#pragma once

#include <cstdint>
#include <vector>

// What the structures a compiler writes into an image say about its code,
// found before the code is followed. A program without relocations reaches
// most of its code only through such tables (a Delphi class's VMT, the unit
// initialisation table, GCC's unwind tables): the addresses they hold are
// code as surely as the entry point is, once the structure around them has
// passed checks that random bytes and other data fail. Each compiler family
// has a reader of its own (delphi_structures.h, gcc_structures.h).
namespace tarvix::check {

struct RvaSpan {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

struct StructureFindings {
    // Addresses of code that the structures name, as RVAs.
    std::vector<std::uint32_t> code;
    // The structures' own bytes: data, never code.
    std::vector<RvaSpan> tables;

    void Add(const StructureFindings& other) {
        code.insert(code.end(), other.code.begin(), other.code.end());
        tables.insert(tables.end(), other.tables.begin(), other.tables.end());
    }
};

}  // namespace tarvix::check
