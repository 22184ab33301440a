#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Lays out fixed-base PE32 executables (ImageBase 0x00400000, no base
// relocations) whose code section interleaves real functions and data, as
// older compilers left them: functions with x87 code and FWAITs reached from
// the entry point by direct calls and tail jumps, through jump tables guarded
// by a comparison, only through VMTs, or only through a function pointer in
// .data; and data blocks of every kind a removal check must not touch:
// Latin-1 and ASCII strings, doubles and extendeds read by FLD, tables of
// string pointers (some right after a jump table), records of small
// integers, padding with stale code bytes, constants after a CALL that never
// returns (ExitProcess through the import table, or a routine that calls it),
// inline strings after a CALL whose callee pops its return address, VMTs in
// .text and .data. Many data blocks hold bytes that read as an x87
// instruction followed by 9B. Order, sizes and contents come from the seed;
// every real FWAIT is known by construction, and any other 9B is not one.
// Half the layouts also carry what Delphi writes into a program: class VMTs
// (TObject and classes derived from it) with published methods, the unit
// initialisation table the entry point hands on, try blocks' exception
// frames with their handler stubs, except blocks and class tables; and near
// misses of each (a self pointer off by 4, a class name that is no Pascal
// string, a parent link that misses its class, a unit count that runs past
// the section, a class table naming no class) whose "methods" are data.
namespace tarvix::layouts {

// How the code around a real FWAIT is reached.
enum class Reach { kDirect, kJumpTable, kVmt, kPointer, kDelphi };
inline constexpr std::array<Reach, 5> kReaches = {Reach::kDirect, Reach::kJumpTable, Reach::kVmt,
                                                  Reach::kPointer, Reach::kDelphi};
const char* ReachName(Reach reach);

// What a range of the file holds, to say where a wrong removal landed.
enum class Region {
    kHeaders,
    kCode,
    kString,
    kFloat,
    kStringPointers,
    kRecord,
    kPadding,
    kAfterNoReturn,
    kInlineString,
    kJumpTable,
    kVmt,
    kDataSection,
    kDelphiTable,
};
inline constexpr int kRegionCount = 13;
const char* RegionName(Region region);

struct RealFWait {
    std::int64_t offset;  // file offset of the 9B
    Reach reach;
};

struct Area {
    std::int64_t begin;  // file offsets
    std::int64_t end;
    Region region;
};

struct Layout {
    std::vector<std::uint8_t> image;
    std::vector<RealFWait> real;  // in offset order
    std::vector<Area> areas;      // in offset order, not overlapping
    // Instructions of the code as the generator meant them (file offset,
    // length), for checking the generator against a disassembler.
    std::vector<std::pair<std::int64_t, int>> instructions;

    Region RegionAt(std::int64_t offset) const;
};

Layout GenerateLayout(std::uint64_t seed);

}  // namespace tarvix::layouts
