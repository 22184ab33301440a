/*
 * Checks how TPEFileInfo turns header bytes into lines of label, tab and value, and how
 * DefaultScanRange derives a start and a length from the same headers. Most images are built in
 * memory, either by PEBuilder or by hand as a short file holding little more than a PE signature,
 * and are parsed straight from the byte vector. Offsets given to the builder count from the start
 * of the DOS, file or optional header that the call names. The parameterized suites each pair a
 * case struct with a PrintTo overload and one test body, and a table below the body supplies the
 * values. Several tests address lines by index, so adding or reordering lines in a listing shifts
 * what they look at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "default_scan_range.h"
#include "pe_file_info.h"
#include "pe_fixture.h"
#include "test_support.h"

namespace tarvix::pe {
namespace {

using fixture::PEBuilder;
using Lines = std::vector<std::string>;

// Builds an expected line in the form the listings use, with a single tab between label and value.
// Label below undoes it.
std::string Line(const std::string& label, const std::string& value) {
    return label + "\t" + value;
}

// ---- Whole listings of one image ---------------------------------------------

TEST(HeaderListing, DosFileAndOptionalHeaderOfAnImage) {
    // The fields set here mostly get different values, so a line that read its neighbour's bytes
    // would show a wrong number. Fields left alone show what the builder supplies, such as machine
    // 0x014C, optional header size 0xE0 and magic 0x010B.
    const auto bytes = PEBuilder()
                           .Dos16(2, 0x0090)
                           .Dos16(4, 0x0003)
                           .Dos16(8, 0x0004)
                           .Dos16(12, 0xFFFF)
                           .Dos16(16, 0x00B8)
                           .Dos16(24, 0x0040)
                           .Dos16(36, 0x1234)
                           .Dos16(38, 0xABCD)
                           .File16(2, 1)
                           .File32(4, 0x5F5E1000)
                           .File32(8, 0x2000)
                           .File32(12, 7)
                           .File16(18, 0x818E)
                           .Opt16(2, 0x0E02)  // linker 2.14
                           .Opt32(4, 0x3000)
                           .Opt32(8, 0x1800)
                           .Opt32(12, 0x200)
                           .Opt32(16, 0x1234)
                           .Opt32(20, 0x1000)
                           .Opt32(24, 0x4000)
                           .Opt32(28, 0x00400000)
                           .Opt32(32, 0x1000)
                           .Opt32(36, 0x200)
                           .Opt16(40, 4)
                           .Opt16(42, 1)
                           .Opt16(44, 2)
                           .Opt16(46, 3)
                           .Opt16(48, 5)
                           .Opt16(50, 6)
                           .Opt32(52, 0xFFFFFFFF)
                           .Opt32(56, 0x9000)
                           .Opt32(60, 0x400)
                           .Opt32(64, 0xC0FFEE)
                           .Opt16(68, 2)
                           .Opt16(70, 0x0003)
                           .Opt32(72, 0x200000)
                           .Opt32(76, 0x1000)
                           .Opt32(80, 0x100000)
                           .Opt32(84, 0x2000)
                           .Build();
    const TPEFileInfo info(bytes, nfHex);
    EXPECT_TRUE(info.IsMZ());
    EXPECT_TRUE(info.IsPE());
    // The table follows the 4-byte signature, the 20-byte file header and the 224-byte optional
    // header: 4 + 20 + 224 = 248.
    EXPECT_EQ(info.SectionTableOffset(), fixture::kPEOffset + 248);
    // Seventeen values in file order. The reserved words at offsets 28 to 35 and 40 to 59 of the
    // DOS header give no line, so the list jumps from the overlay number to the OEM fields and
    // from there to the PE header address at offset 60.
    EXPECT_EQ(info.DosHeaderLines(), (Lines{
                                         "Magic number\t0000000000005A4D",
                                         "Bytes on last page of file\t0000000000000090",
                                         "Pages in file\t0000000000000003",
                                         "Relocations\t0000000000000000",
                                         "Size of header in paragraphs\t0000000000000004",
                                         "Minimum extra paragraphs\t0000000000000000",
                                         "Maximum extra paragraphs\t000000000000FFFF",
                                         "Initial (relative) SS value\t0000000000000000",
                                         "Initial SP value\t00000000000000B8",
                                         "Checksum\t0000000000000000",
                                         "Initial IP value\t0000000000000000",
                                         "Initial (relative) CS value\t0000000000000000",
                                         "File address of relocation table\t0000000000000040",
                                         "Overlay number\t0000000000000000",
                                         "OEM identifier\t0000000000001234",
                                         "OEM information\t000000000000ABCD",
                                         "PE header address\t0000000000000080",
                                     }));
    // Only the machine is turned into text; the time stamp and the characteristics stay plain
    // numbers. Hex values have sixteen digits whatever the width of the field.
    EXPECT_EQ(info.GetFileHeaderLines(), (Lines{
                                             "Machine\tIntel 80386",
                                             "Number of sections\t0000000000000001",
                                             "Time/Date stamp\t000000005F5E1000",
                                             "Address of symbol table\t0000000000002000",
                                             "Number of symbols\t0000000000000007",
                                             "Size of optional header\t00000000000000E0",
                                             "Characteristics\t000000000000818E",
                                         }));
    // The linker version is two single bytes: 0x0E02 is stored low byte first, so major is 02 and
    // minor is 0E. DLL characteristics give one line for each known bit, so 0x0003 gives two lines
    // with the same label, which makes 31 lines here.
    EXPECT_EQ(info.GetOptionalHeaderLines(),
              (Lines{
                  "Magic\t000000000000010B",
                  "Major linker version\t0000000000000002",
                  "Minor linker version\t000000000000000E",
                  "Size of Code\t0000000000003000",
                  "Size of initialized data\t0000000000001800",
                  "Size of uninitialized data\t0000000000000200",
                  "Address of entry point\t0000000000001234",
                  "Base of code\t0000000000001000",
                  "Base of data\t0000000000004000",
                  "Image base\t0000000000400000",
                  "Section alignment\t0000000000001000",
                  "File alignment\t0000000000000200",
                  "Major OS version\t0000000000000004",
                  "Minor OS version\t0000000000000001",
                  "Major image version\t0000000000000002",
                  "Minor image version\t0000000000000003",
                  "Major subsystem version\t0000000000000005",
                  "Minor subsystem version\t0000000000000006",
                  "Reserved, not used\t00000000FFFFFFFF",
                  "Size of image\t0000000000009000",
                  "Size of headers\t0000000000000400",
                  "CRC Checksum\t0000000000C0FFEE",
                  "Subsystem\tWindows GUI subsystem required",
                  "DLL Characteristics\tPer-process library initialization",
                  "DLL Characteristics\tPer-process library termination",
                  "Size of stack reserve\t0000000000200000",
                  "Size of stack commit\t0000000000001000",
                  "Size of heap reserve\t0000000000100000",
                  "Size of heap commit\t0000000000002000",
                  "Loader Flags\tNo flags set",
                  "Number of entries in data directory\t0000000000000010",
              }));
}

// The sign depends on the field's width. 16-bit fields widen without a sign, so 0xFFFF is 65535
// and 0x818E is 33166, while a 32-bit field is taken as signed and 0xFFFFFFFF becomes -1.
TEST(HeaderListing, DecimalRendersSignedNumbers) {
    const auto bytes =
        PEBuilder().Dos16(12, 0xFFFF).File16(18, 0x818E).Opt32(52, 0xFFFFFFFF).Build();
    const TPEFileInfo info(bytes, nfDecimal);
    EXPECT_EQ(info.DosHeaderLines()[6], "Maximum extra paragraphs\t65535");
    EXPECT_EQ(info.FileHeaderLines()[6], "Characteristics\t33166");
    EXPECT_EQ(info.OptionalHeaderLines()[18], "Reserved, not used\t-1");
}

// The image plays no part here; an object is needed because the format chosen at construction
// decides how FormatNumber writes.
TEST(FormatNumber, BothFormats) {
    const auto bytes = PEBuilder().Build();
    const TPEFileInfo hex(bytes, nfHex);
    const TPEFileInfo decimal(bytes, nfDecimal);
    EXPECT_EQ(hex.FormatNumber(0x14C), "000000000000014C");
    // The value is 32 bits wide and its sign is not carried into the upper eight digits, so -1
    // gives eight zeros and then eight Fs.
    EXPECT_EQ(hex.FormatNumber(-1), "00000000FFFFFFFF");
    EXPECT_EQ(hex.FormatNumber(INT32_MIN), "0000000080000000");
    EXPECT_EQ(hex.FormatNumber(0), "0000000000000000");
    EXPECT_EQ(decimal.FormatNumber(0), "0");
    EXPECT_EQ(decimal.FormatNumber(332), "332");
    EXPECT_EQ(decimal.FormatNumber(INT32_MAX), "2147483647");
    EXPECT_EQ(decimal.FormatNumber(-1), "-1");
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that negated first and then
    // wrote the digits would overflow on it.
    EXPECT_EQ(decimal.FormatNumber(INT32_MIN), "-2147483648");
}

// ---- One field, one value: the lines it gives --------------------------------

struct OptionalFieldCase {
    const char* name;
    // Byte offset within the optional header, for example 68 for the subsystem and 88 for the
    // loader flags.
    std::uint32_t offset;
    // Field size in bytes: 2 writes 16 bits, and any other number takes the 32-bit branch.
    int width;
    // With width 2 only the low 16 bits reach the image.
    std::uint32_t value;
    TNumberFormat format;
    Lines lines;  // the lines of the field's label (none when absent)
};

// Test names show the case's name rather than its bytes.
void PrintTo(const OptionalFieldCase& c, std::ostream* os) {
    *os << c.name;
}

// Returns the part before the first tab. A line without a tab comes back whole, because find then
// returns npos and substr takes that as "to the end".
std::string Label(const std::string& line) {
    return line.substr(0, line.find('\t'));
}

class OptionalFieldTest : public ::testing::TestWithParam<OptionalFieldCase> {};

// Sets a single field, then gathers the lines that carry its label and compares them in order.
// This catches a missing line, an extra line and a wrong text alike. Loader flags show the three
// outcomes: 0, 1 and 2 have their own texts, while 3 falls back to the number 0000000000000003.
TEST_P(OptionalFieldTest, Lines) {
    const OptionalFieldCase& c = GetParam();
    PEBuilder builder;
    if (c.width == 2)
        builder.Opt16(c.offset, static_cast<std::uint16_t>(c.value));
    else
        builder.Opt32(c.offset, c.value);
    const TPEFileInfo info(builder.Build(), c.format);
    // The label comes from the first expected line only, so the expected lines of one case must
    // share a label.
    const std::string label = c.lines.empty() ? "" : Label(c.lines[0]);
    Lines got;
    for (const auto& line : info.OptionalHeaderLines()) {
        if (!label.empty() && Label(line) == label) got.push_back(line);
    }
    EXPECT_EQ(got, c.lines);
    // Every value has exactly one Loader Flags line and the listing is 28..33 lines.
    EXPECT_GE(info.OptionalHeaderLines().size(), 28u);
    // 28 lines are there for any value. A known subsystem adds one and the four known DLL bits add
    // up to four, so the most is 28 + 1 + 4 = 33.
    EXPECT_LE(info.OptionalHeaderLines().size(), 33u);
}

// These must match the listing's labels letter for letter, since the test selects lines by
// comparing the whole label.
const std::string kSub = "Subsystem";
const std::string kDll = "DLL Characteristics";
const std::string kLoader = "Loader Flags";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Decoded, OptionalFieldTest, ::testing::Values(
    OptionalFieldCase{"SubsystemNative",  68, 2, 1, nfHex, {Line(kSub, "Native, no subsystem required")}},
    OptionalFieldCase{"SubsystemGui",     68, 2, 2, nfHex, {Line(kSub, "Windows GUI subsystem required")}},
    OptionalFieldCase{"SubsystemConsole", 68, 2, 3, nfHex, {Line(kSub, "Windows console subsystem required")}},
    OptionalFieldCase{"SubsystemOs2",     68, 2, 5, nfHex, {Line(kSub, "OS/2 console subsystem required")}},
    OptionalFieldCase{"SubsystemPosix",   68, 2, 7, nfHex, {Line(kSub, "POSIX console subsystem required")}},
    OptionalFieldCase{"DllAllFourBits",   70, 2, 0x000F, nfHex, {
        Line(kDll, "Per-process library initialization"), Line(kDll, "Per-process library termination"),
        Line(kDll, "Per-thread library initialization"), Line(kDll, "Per-thread library termination")}},
    OptionalFieldCase{"DllBitsThreeAndOne", 70, 2, 0x0005, nfHex, {
        Line(kDll, "Per-process library initialization"), Line(kDll, "Per-thread library initialization")}},
    OptionalFieldCase{"LoaderNone",       88, 4, 0, nfHex, {Line(kLoader, "No flags set")}},
    OptionalFieldCase{"LoaderBreakpoint", 88, 4, 1, nfHex, {Line(kLoader, "Invoke a breakpoint before starting process")}},
    OptionalFieldCase{"LoaderDebugger",   88, 4, 2, nfHex, {Line(kLoader, "Invoke a debugger after process has been loaded")}},
    OptionalFieldCase{"LoaderOtherIsNumber",  88, 4, 3, nfHex, {Line(kLoader, "0000000000000003")}},
    OptionalFieldCase{"LoaderOtherDecimal",   88, 4, 0x80000000, nfDecimal, {Line(kLoader, "-2147483648")}},
    OptionalFieldCase{"MajorOsHex",     40, 2, 0x8000, nfHex,     {Line("Major OS version", "0000000000008000")}},
    OptionalFieldCase{"MajorOsDecimal", 40, 2, 0x8000, nfDecimal, {Line("Major OS version", "32768")}}
), ::tarvix::testing::CaseName());
// clang-format on

// Values that give no line: the line after "CRC Checksum" moves up.
struct AbsentCase {
    const char* name;
    // Values without a text, such as 0, 4, 6, 9 and 0xFFFF, drop the subsystem line instead of
    // showing a number.
    std::uint16_t subsystem;
    // Only bits 0 to 3 give lines. 0x8140 and 0xFFF0 have none of them set and so add nothing.
    std::uint16_t dll_characteristics;
    // The whole line expected right after the checksum, label and value included.
    const char* after_checksum;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.name;
}

class AbsentLineTest : public ::testing::TestWithParam<AbsentCase> {};

// Each field up to the checksum gives exactly one line, which fixes the checksum at index 21.
// Index 22 then holds the first line that was not dropped. With subsystem 9 and characteristics
// 0x0008 the subsystem is skipped and bit 3 gives the per-thread termination line; with 0x8140
// both are skipped and the stack reserve follows.
TEST_P(AbsentLineTest, LineAfterChecksum) {
    const AbsentCase& c = GetParam();
    const TPEFileInfo info(
        PEBuilder().Opt16(68, c.subsystem).Opt16(70, c.dll_characteristics).Build(), nfHex);
    const Lines& lines = info.OptionalHeaderLines();
    // Fatal on purpose of position: if the checksum is elsewhere, index 22 says nothing about the
    // dropped lines.
    ASSERT_EQ(Label(lines[21]), "CRC Checksum");
    EXPECT_EQ(lines[22], c.after_checksum);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Absent, AbsentLineTest, ::testing::Values(
    AbsentCase{"Subsystem0",  0, 0, "Size of stack reserve\t0000000000000000"},
    AbsentCase{"Subsystem4",  4, 0, "Size of stack reserve\t0000000000000000"},
    AbsentCase{"Subsystem6",  6, 0, "Size of stack reserve\t0000000000000000"},
    AbsentCase{"Subsystem9",  9, 0x0008, "DLL Characteristics\tPer-thread library termination"},
    AbsentCase{"Dll8140",     9, 0x8140, "Size of stack reserve\t0000000000000000"},
    AbsentCase{"SubsystemFFFF", 0xFFFF, 0xFFF0, "Size of stack reserve\t0000000000000000"}
), ::tarvix::testing::CaseName());
// clang-format on

// ---- Machine names ---------------------------------------------------------

struct MachineCase {
    std::uint16_t machine;
    const char* text;
};

// This case has no name field, so the machine number identifies it, in hex without a prefix:
// 0x014C prints as 14c. As with the other overloads, gtest finds it by argument-dependent lookup,
// so it has to stay in the namespace of its type.
void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << std::hex << c.machine;
}

class MachineNameTest : public ::testing::TestWithParam<MachineCase> {};

// The name is checked both from MachineName and as the first file header line, so the two cannot
// drift apart. Numbers are matched one by one rather than by range: 0x014E is known, while its
// neighbour 0x014F gives "Unknown CPU", as does 0x8664.
TEST_P(MachineNameTest, FirstFileHeaderLine) {
    const TPEFileInfo info(PEBuilder().File16(0, GetParam().machine).Build(), nfHex);
    EXPECT_EQ(info.MachineName(), GetParam().text);
    EXPECT_EQ(info.FileHeaderLines()[0], std::string("Machine\t") + GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, MachineNameTest, ::testing::Values(
    MachineCase{0x014C, "Intel 80386"},
    MachineCase{0x014D, "Intel 80486"},
    MachineCase{0x014E, "Intel Pentium"},
    MachineCase{0x0160, "MIPS R3000 (Big Endian)?"},
    MachineCase{0x0162, "MIPS Mark I (R2000, R3000)"},
    MachineCase{0x0163, "MIPS Mark II (R6000)"},
    MachineCase{0x0166, "MIPS Mark III (R4000)"},
    MachineCase{0x0168, "MIPS R10000"},
    MachineCase{0x0184, "DEC Alpha XP"},
    MachineCase{0x01F0, "Power PC"},
    MachineCase{0x0268, "Motorola 68000"},
    MachineCase{0x0290, "PA RISC"},
    MachineCase{0x8664, "Unknown CPU"},
    MachineCase{0x0000, "Unknown CPU"},
    MachineCase{0x014F, "Unknown CPU"}
), ::tarvix::testing::CaseName());
// clang-format on

// ---- Files that are not (quite) PE -----------------------------------------

std::vector<std::uint8_t> Bytes(const std::string& text) {
    // The iterators select the range constructor, which copies size() characters, so zero bytes
    // inside the text are kept.
    return {text.begin(), text.end()};
}

// Works on its own copy, so the caller's bytes stay as they were. A size above the current one
// would lengthen the file with zeros instead of cutting it.
std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Makes a tiny file that begins with start, holds offset as a 32-bit number at byte 60 and has the
// signature at that offset. The signature is the last thing in it, so offset 0x40 gives a file of
// 0x44 bytes with no headers behind it.
std::vector<std::uint8_t> WithSignatureAt(std::uint32_t offset, std::string start) {
    std::vector<std::uint8_t> bytes = Bytes(start);
    fixture::Put32(bytes, 60, offset);
    // The explicit length is needed: without it the string would end at the first zero byte and
    // only "PE" would be written.
    fixture::PutText(bytes, offset, std::string("PE\0\0", 4));
    return bytes;
}

struct FileShapeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Independent of is_pe: a file starting with "ZM" still counts as PE when byte 60 leads to a
    // signature, and plain text starting with "MZ" is MZ but not PE.
    bool is_mz;
    bool is_pe;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const FileShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class FileShapeTest : public ::testing::TestWithParam<FileShapeCase> {};

// Pins down what each accessor returns for damaged or foreign files. The signature alone decides
// which half applies. A file cut inside its headers, or right after the signature, is still PE and
// still gets its full set of lines.
TEST_P(FileShapeTest, MzAndPe) {
    const FileShapeCase& c = GetParam();
    const TPEFileInfo info(c.bytes, nfHex);
    EXPECT_EQ(info.IsMZ(), c.is_mz);
    EXPECT_EQ(info.IsPE(), c.is_pe);
    // The DOS listing keeps its seventeen lines even for an empty file, so callers may index it
    // without asking IsMZ first.
    EXPECT_EQ(info.DosHeaderLines().size(), 17u);
    if (c.is_pe) {
        EXPECT_EQ(info.FileHeaderLines().size(), 7u);
        EXPECT_GE(info.OptionalHeaderLines().size(), 28u);
        return;
    }
    // Without a signature the file header listing is this one line, with no tab, and the other
    // listings are empty. Code that indexes file header lines must therefore check IsPE first.
    EXPECT_EQ(info.FileHeaderLines(), Lines{"Not a PE File"});
    EXPECT_TRUE(info.OptionalHeaderLines().empty());
    EXPECT_TRUE(info.ImportLibraries().empty());
    EXPECT_TRUE(info.ExportLines().empty());
    // The raw header arrays have a fixed size and stay zero-filled when there is no PE header to
    // copy.
    EXPECT_EQ(info.FileHeader(), (std::array<std::uint8_t, 20>{}));
    EXPECT_EQ(info.OptionalHeader(), (std::array<std::uint8_t, 224>{}));
    EXPECT_EQ(info.MachineName(), "");
}

// Bytes 60 to 63 are the word "hold", which read as a little-endian offset is 0x646C6F68. That is
// far beyond the 74 bytes of the text, so the lookup of a signature must fail without reading
// there.
const std::string kMzText =
    "MZ This is a text file, not a program. It is long enough to hold 64 bytes.";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, FileShapeTest, ::testing::Values(
    FileShapeCase{"EmptyFile", {}, false, false},
    FileShapeCase{"OneByte", {'M'}, false, false},
    FileShapeCase{"TextStartingMzPointingPastEnd", Bytes(kMzText), true, false},
    FileShapeCase{"NotMzButPointingAtPe", WithSignatureAt(0x40, "ZM"), false, true},
    FileShapeCase{"SignatureCutAfterThreeBytes", Truncated(WithSignatureAt(0x40, "MZ"), 0x43), true, false},
    FileShapeCase{"SignatureOnlyFileEndsThere", WithSignatureAt(0x40, "MZ"), true, true},
    FileShapeCase{"PeLowerCase", [] { auto b = WithSignatureAt(0x40, "MZ"); b[0x40] = 'p'; return b; }(), true, false},
    FileShapeCase{"CutInsideDosHeader", Truncated(PEBuilder().Build(), 40), true, false},
    FileShapeCase{"CutInsideFileHeader", Truncated(PEBuilder().Build(), fixture::kFileHeaderOffset + 10), true, true},
    FileShapeCase{"CutInsideOptionalHeader", Truncated(PEBuilder().Build(), fixture::kOptionalHeaderOffset + 100), true, true}
), ::tarvix::testing::CaseName());
// clang-format on

TEST(FileShape, NegativeSignatureOffsetIsNotPe) {
    // 0xFFFFFFC4 is -60: a wrap back to offset 0 would find no signature there
    // either, but 0x80000040 would point at "PE" if only the low bits counted.
    for (const std::uint32_t offset : {0xFFFFFFC4u, 0x80000040u}) {
        auto bytes = WithSignatureAt(0x40, "MZ");
        // Replaces only the pointer; the signature itself stays at 0x40, where a parser that
        // dropped the top bit of 0x80000040 would find it.
        fixture::Put32(bytes, 60, offset);
        const TPEFileInfo info(bytes, nfHex);
        EXPECT_FALSE(info.IsPE()) << std::hex << offset;
        EXPECT_EQ(info.FileHeaderLines(), Lines{"Not a PE File"});
    }
}

TEST(FileShape, EmptyFileListsSeventeenZeros) {
    const TPEFileInfo info(std::vector<std::uint8_t>{}, nfDecimal);
    // The tab in the suffix makes this check the whole value: a number such as 10 would not pass.
    for (const auto& line : info.DosHeaderLines()) EXPECT_TRUE(line.ends_with("\t0")) << line;
    EXPECT_EQ(info.FileHeaderLines(), Lines{"Not a PE File"});
}

TEST(FileShape, AllZeroOptionalHeaderGivesTwentyEightLines) {
    // The file ends right after the signature.
    const TPEFileInfo info(WithSignatureAt(0x40, "MZ"), nfHex);
    const Lines& lines = info.OptionalHeaderLines();
    // The minimum: subsystem 0 and characteristics 0 give no line, and loader flags 0 still give
    // their text.
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(info.FileHeaderLines()[0], "Machine\tUnknown CPU");
    for (const auto& line : lines) {
        if (Label(line) == "Loader Flags") {
            EXPECT_EQ(line, "Loader Flags\tNo flags set");
        } else {
            EXPECT_TRUE(line.ends_with("\t0000000000000000")) << line;
        }
    }
    // A cut read leaves the section table at the end of the file.
    EXPECT_EQ(info.SectionTableOffset(), 0x44);
}

TEST(FileShape, Pe32PlusIsReadWithPe32Layout) {
    // SizeOfOptionalHeader 240 is not consulted: 224 bytes are read and the
    // section table is taken to start 248 bytes after the signature.
    const auto bytes = PEBuilder().File16(16, 240).Opt16(0, 0x020B).Opt32(24, 0x40000000).Build();
    const TPEFileInfo info(bytes, nfHex);
    // A table placed by the size field would start 16 bytes later, at 4 + 20 + 240 = 264 after the
    // signature.
    EXPECT_EQ(info.SectionTableOffset(), fixture::kPEOffset + 248);
    EXPECT_EQ(info.FileHeaderLines()[5], "Size of optional header\t00000000000000F0");
    EXPECT_EQ(info.OptionalHeaderLines()[0], "Magic\t000000000000020B");
    // In PE32+ offset 24 is the low half of ImageBase; PE32 calls it BaseOfData.
    EXPECT_EQ(info.OptionalHeaderLines()[8], "Base of data\t0000000040000000");
}

TEST(FileShape, CannotOpenFile) {
    const std::string path = "/nonexistent-folder/missing.exe";
    try {
        // A path that cannot be opened makes the constructor throw, so no half-filled object
        // exists afterwards. FAIL is reached only if it did not throw, and any other exception
        // type escapes the handler and fails the test.
        TPEFileInfo info(path, nfHex);
        FAIL() << "opened " << path;
    } catch (const FileOpenError& error) {
        EXPECT_STREQ(error.what(), "Cannot open file /nonexistent-folder/missing.exe");
    }
}

// ---- Default scan range ----------------------------------------------------

struct ScanRangeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A file offset when a section holds the start of the code, otherwise the header's value
    // unchanged.
    std::uint32_t start;
    std::uint32_t length;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const ScanRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class DefaultScanRangeTest : public ::testing::TestWithParam<ScanRangeCase> {};

// The start is BaseOfCode (offset 20) moved from memory to file by its section: 0x1234 - 0x1000 +
// 0x400 = 0x634. For the second section it is 0x200010 - 0x200000 + 0x600 = 0x610. If no section
// holds the address, or the section count is 0, BaseOfCode is returned as it stands, as with
// 0x900000. The length is SizeOfCode (offset 4), and a file that is not PE gives 0 for both.
TEST_P(DefaultScanRangeTest, StartAndLength) {
    const TPEFileInfo info(GetParam().bytes, nfHex);
    const ScanRange range = DefaultScanRange(info);
    EXPECT_EQ(range.start, GetParam().start);
    EXPECT_EQ(range.length, GetParam().length);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, DefaultScanRangeTest, ::testing::Values(
    // BaseOfCode 0x1000 lies in the data section (VA 0x1000, raw 0x400).
    ScanRangeCase{"CodeInFirstSection", PEBuilder().Opt32(20, 0x1000).Opt32(4, 0x800).Build(), 0x400, 0x800},
    ScanRangeCase{"CodeInsideSection", PEBuilder().Opt32(20, 0x1234).Opt32(4, 0x10).Build(), 0x634, 0x10},
    // A second section (VA 0x200000, raw 0x600) holds it: its own delta applies.
    ScanRangeCase{"CodeInSecondSection", PEBuilder().Section(0x200000, 0x1000, 0x600).Opt32(20, 0x200010).Opt32(4, 0x20).Build(), 0x610, 0x20},
    ScanRangeCase{"NoSectionHoldsIt", PEBuilder().Opt32(20, 0x900000).Opt32(4, 0x30).Build(), 0x900000, 0x30},
    ScanRangeCase{"NoSectionsAtAll", PEBuilder().File16(2, 0).Opt32(20, 0x1000).Opt32(4, 0x30).Build(), 0x1000, 0x30},
    ScanRangeCase{"NotPe", Bytes(kMzText), 0, 0}
), ::tarvix::testing::CaseName());
// clang-format on

}  // namespace
}  // namespace tarvix::pe
