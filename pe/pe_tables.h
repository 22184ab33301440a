#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pe_structure.h"

// The header listings as data: one row per line, in listing order, with the
// field's offset within its header and its width in bytes.
namespace tarvix::pe::tables {

// How a field's value becomes the text after the TAB.
enum class Render {
    kNumber,              // FormatNumber of the field, widened without sign
    kMachine,             // kMachineNames, "Unknown CPU" otherwise
    kSubsystem,           // kSubsystems; no line for other values
    kDllCharacteristics,  // one line per bit of kDllCharacteristics that is set
    kLoaderFlags,         // kLoaderFlags; the number for other values
};

struct HeaderField {
    std::string_view label;
    int offset;
    int width;
    Render render = Render::kNumber;
};

struct ValueText {
    std::uint32_t value;
    std::string_view text;
};

// clang-format off

inline constexpr std::array<HeaderField, 17> kDosHeaderFields = {{
    {"Magic number",                      0, 2},
    {"Bytes on last page of file",        2, 2},
    {"Pages in file",                     4, 2},
    {"Relocations",                       6, 2},
    {"Size of header in paragraphs",      8, 2},
    {"Minimum extra paragraphs",         10, 2},
    {"Maximum extra paragraphs",         12, 2},
    {"Initial (relative) SS value",      14, 2},
    {"Initial SP value",                 16, 2},
    {"Checksum",                         18, 2},
    {"Initial IP value",                 20, 2},
    {"Initial (relative) CS value",      22, 2},
    {"File address of relocation table", 24, 2},
    {"Overlay number",                   26, 2},
    {"OEM identifier",                   36, 2},
    {"OEM information",                  38, 2},
    {"PE header address",                60, 4},
}};

inline constexpr std::array<HeaderField, 7> kFileHeaderFields = {{
    {"Machine",                  0, 2, Render::kMachine},
    {"Number of sections",       2, 2},
    {"Time/Date stamp",          4, 4},
    {"Address of symbol table",  8, 4},
    {"Number of symbols",       12, 4},
    {"Size of optional header", 16, 2},
    {"Characteristics",         18, 2},
}};

inline constexpr std::array<HeaderField, 30> kOptionalHeaderFields = {{
    {"Magic",                                0, 2},
    {"Major linker version",                 2, 1},
    {"Minor linker version",                 3, 1},
    {"Size of Code",                         4, 4},
    {"Size of initialized data",             8, 4},
    {"Size of uninitialized data",          12, 4},
    {"Address of entry point",              16, 4},
    {"Base of code",                        20, 4},
    {"Base of data",                        24, 4},
    {"Image base",                          28, 4},
    {"Section alignment",                   32, 4},
    {"File alignment",                      36, 4},
    {"Major OS version",                    40, 2},
    {"Minor OS version",                    42, 2},
    {"Major image version",                 44, 2},
    {"Minor image version",                 46, 2},
    {"Major subsystem version",             48, 2},
    {"Minor subsystem version",             50, 2},
    {"Reserved, not used",                  52, 4},
    {"Size of image",                       56, 4},
    {"Size of headers",                     60, 4},
    {"CRC Checksum",                        64, 4},
    {"Subsystem",                           68, 2, Render::kSubsystem},
    {"DLL Characteristics",                 70, 2, Render::kDllCharacteristics},
    {"Size of stack reserve",               72, 4},
    {"Size of stack commit",                76, 4},
    {"Size of heap reserve",                80, 4},
    {"Size of heap commit",                 84, 4},
    {"Loader Flags",                        88, 4, Render::kLoaderFlags},
    {"Number of entries in data directory", 92, 4},
}};

inline constexpr std::array<ValueText, 12> kMachineNames = {{
    {0x014C, "Intel 80386"},
    {0x014D, "Intel 80486"},
    {0x014E, "Intel Pentium"},
    {0x0160, "MIPS R3000 (Big Endian)?"},
    {0x0162, "MIPS Mark I (R2000, R3000)"},
    {0x0163, "MIPS Mark II (R6000)"},
    {0x0166, "MIPS Mark III (R4000)"},
    {0x0168, "MIPS R10000"},
    {0x0184, "DEC Alpha XP"},
    {0x01F0, "Power PC"},
    {0x0268, "Motorola 68000"},
    {0x0290, "PA RISC"},
}};

inline constexpr std::array<ValueText, 5> kSubsystems = {{
    {1, "Native, no subsystem required"},
    {2, "Windows GUI subsystem required"},
    {3, "Windows console subsystem required"},
    {5, "OS/2 console subsystem required"},
    {7, "POSIX console subsystem required"},
}};

// Tested in this order; the other twelve bits are not shown.
inline constexpr std::array<ValueText, 4> kDllCharacteristics = {{
    {0x0001, "Per-process library initialization"},
    {0x0002, "Per-process library termination"},
    {0x0004, "Per-thread library initialization"},
    {0x0008, "Per-thread library termination"},
}};

// The whole value is compared.
inline constexpr std::array<ValueText, 3> kLoaderFlags = {{
    {0, "No flags set"},
    {1, "Invoke a breakpoint before starting process"},
    {2, "Invoke a debugger after process has been loaded"},
}};

// clang-format on

// Offsets in the optional header used by the reader itself, which always reads
// it as PE32.
inline constexpr int kOptSizeOfCode = 4;
inline constexpr int kOptBaseOfCode = 20;
inline constexpr int kOptExportDirectoryRva = kPE32Form.directories + 8 * kExportDirectory;
inline constexpr int kOptImportDirectoryRva = kPE32Form.directories + 8 * kImportDirectory;

}  // namespace tarvix::pe::tables
