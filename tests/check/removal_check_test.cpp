#include "removal_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "check_image.h"
#include "pe_fixture.h"
#include "test_support.h"

namespace tarvix::check {
namespace {

using fixture::CheckImage;
using fixture::kDataRaw;
using fixture::kDataRva;
using fixture::kTextRva;
using fixture::TextAddress;
using fixture::TextFileOffset;

using fixture::AddressBytes;
using fixture::At;
using fixture::Join;

const std::vector<std::uint8_t> kFldFWaitRet = {0xD9, 0x00, 0x9B, 0xC3};  // FLD [EAX]; FWAIT; RET
const std::vector<std::uint8_t> kFunction = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08,  // prologue
                                             0xD9, 0x00, 0x9B, 0x5D, 0xC3};       // FLD; FWAIT; ...

struct Case {
    const char* name;
    CheckImage image;
    std::int64_t x87;  // file offsets of the candidate
    std::int64_t fwait;
    Verdict verdict;
    std::int64_t other = -1;
    std::string other_text = {};
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Bytes that read "FLD [EAX]; FWAIT; RET", put where they are data.
const std::vector<std::uint8_t> kLooksLikeFWait = {0xD9, 0x00, 0x9B, 0xC3};
// A Latin-1 string, "ØA ›ok": FADD [ECX+32] and a 9B, then OUTSD.
const std::vector<std::uint8_t> kLatin1String = {0xD8, 0x41, 0x20, 0x9B, 'o', 'k', 0x00};

std::vector<std::uint8_t> Call(std::uint32_t from, std::uint32_t to) {
    return Join({{0xE8}, AddressBytes(to - (from + 5))});
}

// The mistakes a traversal makes in fixed-base programs with data in their
// code (no relocations): each case holds a candidate that is data.
void AddFixedBaseCases(const std::function<void(Case)>& add) {
    // CALL [ExitProcess]: what follows is no code.
    add({"ConstantsAfterACallToExitProcess",
         {.text =
              Join({{0xFF, 0x15}, AddressBytes(fixture::ImportSlotAddress(0)), kLooksLikeFWait}),
          .imports = {"ExitProcess"}},
         TextFileOffset(6),
         TextFileOffset(8),
         Verdict::kLocallySupported});
    // The same through a thunk, JMP [ExitProcess], as mingw links it.
    add({"ConstantsAfterACallToAThunkOfExitProcess",
         {.text = At(0x40, Join({{0xFF, 0x25}, AddressBytes(fixture::ImportSlotAddress(1))}),
                     Join({Call(0, 0x40), kLooksLikeFWait})),
          .imports = {"GetTickCount", "ExitProcess"}},
         TextFileOffset(5),
         TextFileOffset(7),
         Verdict::kLocallyDisputed});
    // A routine that calls ExitProcess and has no RET never returns either.
    add({"ConstantsAfterACallToARoutineThatExits",
         {.text = At(0x40,
                     Join({{0x6A, 0x00, 0xFF, 0x15}, AddressBytes(fixture::ImportSlotAddress(0))}),
                     Join({Call(0, 0x40), kLooksLikeFWait})),
          .imports = {"ExitProcess"}},
         TextFileOffset(5),
         TextFileOffset(7),
         Verdict::kLocallyDisputed});
    // An import that returns, a routine with a RET, a tail jump to one: the
    // code after the call is followed.
    add({"CodeAfterACallToAnImportThatReturns",
         {.text =
              Join({{0xFF, 0x15}, AddressBytes(fixture::ImportSlotAddress(0)), kLooksLikeFWait}),
          .imports = {"GetTickCount"}},
         TextFileOffset(6),
         TextFileOffset(8),
         Verdict::kConfirmed});
    add({"CodeAfterACallToARoutineThatReturns",
         {.text = At(0x40, {0xC3}, Join({Call(0, 0x40), kLooksLikeFWait}))},
         TextFileOffset(5),
         TextFileOffset(7),
         Verdict::kConfirmed});
    add({"CodeAfterACallToATailJumpToARoutineThatReturns",
         {.text = At(0x50, {0xC3}, At(0x40, {0xEB, 0x0E}, Join({Call(0, 0x40), kLooksLikeFWait})))},
         TextFileOffset(5),
         TextFileOffset(7),
         Verdict::kConfirmed});
    // The callee pops its return address, steps over the inline string after
    // the call and returns behind it: POP ECX; ADD ECX,7; PUSH ECX; RET.
    add({"InlineStringAfterACallToARoutineThatPopsItsReturnAddress",
         {.text = At(0x40, {0x59, 0x83, 0xC1, 0x07, 0x51, 0xC3},
                     Join({Call(0, 0x40), kLatin1String, {0xC3}}))},
         TextFileOffset(5),
         TextFileOffset(8),
         Verdict::kLocallyDisputed});
    // CMP EAX,1; JA default; JMP [EAX*4+table]: two cases, and after them in
    // the table the addresses of two strings in the code.
    // FXCH, a 9B, then "bc": BOUND.
    const std::vector<std::uint8_t> fxch_string = {0xD9, 0xC9, 0x9B, 'b', 'c', 0x00};
    const auto jump_table =
        At(0x70, fxch_string,
           At(0x60, kLatin1String,
              At(0x50, kFldFWaitRet,
                 At(0x40, {0xC3},
                    At(0x20,
                       Join({AddressBytes(TextAddress(0x40)), AddressBytes(TextAddress(0x50)),
                             AddressBytes(TextAddress(0x60)), AddressBytes(TextAddress(0x70))}),
                       At(0x10, {0xC3},
                          Join({{0x83, 0xF8, 0x01, 0x77, 0x0B, 0xFF, 0x24, 0x85},
                                AddressBytes(TextAddress(0x20))})))))));
    add({"JumpTableCaseBehindItsGuard",
         {.text = jump_table},
         TextFileOffset(0x50),
         TextFileOffset(0x52),
         Verdict::kConfirmed});
    add({"StringBehindTheJumpTable",
         {.text = jump_table},
         TextFileOffset(0x60),
         TextFileOffset(0x63),
         Verdict::kLocallySupported});
    add({"OtherStringBehindTheJumpTable",
         {.text = jump_table},
         TextFileOffset(0x70),
         TextFileOffset(0x72),
         Verdict::kLocallySupported});
    // FLD QWORD [const], FLD TBYTE [const], FLD QWORD [EBX+const]: the
    // constant after the RET is data to its last byte.
    const std::vector<std::uint8_t> kDouble = {0x00, 0x00, 0x00, 0x00, 0xD9, 0xC9, 0x9B, 0x40};
    const std::vector<std::uint8_t> kExtended = {0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0xD9, 0xC9, 0x9B, 0x40};
    add({"DoubleReadByFld",
         {.text = At(0x10, kDouble, Join({{0xDD, 0x05}, AddressBytes(TextAddress(0x10)), {0xC3}}))},
         TextFileOffset(0x14),
         TextFileOffset(0x16),
         Verdict::kReadAsData,
         TextFileOffset(0),
         "FLD [$00401010]"});
    add({"ExtendedReadByFld",
         {.text =
              At(0x10, kExtended, Join({{0xDB, 0x2D}, AddressBytes(TextAddress(0x10)), {0xC3}}))},
         TextFileOffset(0x16),
         TextFileOffset(0x18),
         Verdict::kReadAsData,
         TextFileOffset(0),
         "FLD [$00401010]"});
    // MOV ECX,const-4; FLD QWORD [ECX+4]: the register holds the address.
    add({"DoubleReadThroughARegisterLoadedWithItsAddress",
         {.text = At(0x10, kDouble,
                     Join({{0xB9}, AddressBytes(TextAddress(0x0C)), {0xDD, 0x41, 0x04, 0xC3}}))},
         TextFileOffset(0x14),
         TextFileOffset(0x16),
         Verdict::kReadAsData,
         TextFileOffset(5),
         "FLD [ECX+$04]"});
    add({"DoubleReadByFldBesideABaseRegister",
         {.text = At(0x10, kDouble, Join({{0xDD, 0x83}, AddressBytes(TextAddress(0x10)), {0xC3}}))},
         TextFileOffset(0x14),
         TextFileOffset(0x16),
         Verdict::kReadAsData,
         TextFileOffset(0),
         "FLD [EBX+$401010]"});
    // Text and doubles after a RET, which nothing reads or reaches: local
    // decoding may agree, but the candidate is kept.
    add({"AsciiTextAfterARet",
         {.text = Join({{0xC3}, {'T', 'a', 'r', 'v', 'i', 'x', ' '}, kLatin1String})},
         TextFileOffset(8),
         TextFileOffset(11),
         Verdict::kLocallyDisputed});
    add({"DoublesAfterARet",
         {.text = Join({{0xC3, 0xCC, 0xCC, 0xCC}, kDouble, kDouble})},
         TextFileOffset(8),
         TextFileOffset(10),
         Verdict::kLocallySupported});
}

// Code that only an address found in the file leads to.
void AddSpeculativeCases(const std::function<void(Case)>& add) {
    // A table of method addresses in .text; nothing calls through it. A
    // lone address in bytes nothing reads is not followed: it is as often
    // part of a constant or of an instruction not reached.
    add({"MethodOfATableInTheCode",
         {.text = At(0x40, kFldFWaitRet,
                     At(0x20, Join({AddressBytes(TextAddress(0x40)), AddressBytes(TextAddress(0))}),
                        {0xC3}))},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kSpeculative});
    add({"LoneAddressInTheCode",
         {.text = At(0x40, kFldFWaitRet, At(0x20, AddressBytes(TextAddress(0x40)), {0xC3}))},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kLocallySupported});
    add({"MethodOfATableInData",
         {.text = At(0x40, kFunction, {0xC3}), .data = AddressBytes(TextAddress(0x40))},
         TextFileOffset(0x46),
         TextFileOffset(0x48),
         Verdict::kSpeculative});
    // JMP [EAX*4+table] with no guard, in a file without relocations: the
    // entries are not read as the table's, but found by the scan.
    add({"CaseOfAnUnguardedJumpTable",
         {.text = At(0x50, kFldFWaitRet,
                     At(0x20, Join({AddressBytes(TextAddress(0x50)), AddressBytes(TextAddress(0))}),
                        Join({{0xFF, 0x24, 0x85}, AddressBytes(TextAddress(0x20))})))},
         TextFileOffset(0x50),
         TextFileOffset(0x52),
         Verdict::kSpeculative});
    // Speculative code that falls into code reached from the entry point.
    add({"SpeculationFallingIntoReachedCode",
         {.text =
              At(0x2C, {0xD9, 0x00, 0x9B, 0x90, 0x55, 0x5D, 0xC3}, Join({Call(0, 0x30), {0xC3}})),
          .data = AddressBytes(TextAddress(0x2C))},
         TextFileOffset(0x2C),
         TextFileOffset(0x2E),
         Verdict::kLocallySupported});
    // ... that meets IN AL,16.
    add({"SpeculationMeetingPortIO",
         {.text = At(0x40, {0xD9, 0x00, 0x9B, 0xE4, 0x10, 0xC3}, {0xC3}),
          .data = AddressBytes(TextAddress(0x40))},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kLocallySupported});
    // ... whose branch leads into a table the entry point's code reads: the
    // whole unit goes, the candidate before the branch with it.
    add({"SpeculationBranchingIntoData",
         {.text = At(0x40, {0xD9, 0x00, 0x9B, 0x74, 0x1B, 0xC3},
                     Join({{0xA1}, AddressBytes(TextAddress(0x60)), {0xC3}})),
          .data = AddressBytes(TextAddress(0x40))},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kLocallySupported});
    // A table of string pointers in .text, the strings right after it, and
    // stale bytes ending in RET after them: "ØÁ›AB" decodes as FADD ST,ST(1);
    // FWAIT; INC ECX; INC EDX, and its NUL with the stale C0 as ADD AL,AL.
    const std::vector<std::uint8_t> kStringIntoStaleRet = {0xD8, 0xC1, 0x9B, 'A',
                                                           'B',  0x00, 0xC0, 0xC3};
    add({"OnlyStringOfAStringTable",
         {.text = At(0x20, Join({AddressBytes(TextAddress(0x24)), kStringIntoStaleRet}), {0xC3})},
         TextFileOffset(0x24),
         TextFileOffset(0x26),
         Verdict::kLocallyDisputed});
    // The first string, "'AAA...", starts with DAA and is too long for its
    // unit's failure to tell that the next entry points at a string too.
    std::vector<std::uint8_t> long_string(71, 'A');
    long_string.front() = '\'';
    long_string.back() = 0x00;
    add({"LastStringOfAStringTable",
         {.text = At(0x20,
                     Join({AddressBytes(TextAddress(0x28)), AddressBytes(TextAddress(0x6F)),
                           long_string, kStringIntoStaleRet}),
                     {0xC3})},
         TextFileOffset(0x6F),
         TextFileOffset(0x71),
         Verdict::kLocallyDisputed});
    // An object in .data points at a VMT in .text whose first entry,
    // F0 10 40 00, decodes whole as LOCK ADC [EAX],AL; what follows it
    // decodes as a function. The method the entry names is code.
    add({"TableEntryDecodingAsAnInstruction",
         {.text = At(0xF0, kFldFWaitRet,
                     At(0x20, Join({AddressBytes(TextAddress(0xF0)), kFldFWaitRet}), {0xC3})),
          .data = AddressBytes(TextAddress(0x20))},
         TextFileOffset(0x24),
         TextFileOffset(0x26),
         Verdict::kLocallySupported});
    // ... that never ends as a function does: INT3 after it.
    add({"SpeculationRunningIntoPadding",
         {.text = At(0x40, {0xD9, 0x00, 0x9B}, {0xC3}), .data = AddressBytes(TextAddress(0x40))},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kLocallySupported});
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&](Case c) { cases.push_back(std::move(c)); };
    // FSTP ST(0); SETNP AL: "D8 0F" decodes as FMUL [EDI] before the 9B.
    add({"SetnpAfterFstp",
         {.text = {0xDD, 0xD8, 0x0F, 0x9B, 0xC0, 0xC3}},
         TextFileOffset(1),
         TextFileOffset(3),
         Verdict::kContradicted,
         TextFileOffset(2),
         "SETNP AL"});
    // MOV EAX,EBX; CALL with a displacement starting with 9B.
    add({"CallDisplacement",
         {.text = At(0xA2, {0xC3}, {0x89, 0xD8, 0xE8, 0x9B, 0x00, 0x00, 0x00, 0xC3})},
         TextFileOffset(1),
         TextFileOffset(3),
         Verdict::kContradicted,
         TextFileOffset(2),
         "CALL"});
    add({"FWaitFromEntryPoint",
         {.text = kFldFWaitRet},
         TextFileOffset(0),
         TextFileOffset(2),
         Verdict::kConfirmed});
    // A relocated pointer whose bytes read D9 00 9B.
    add({"RelocatedFieldCoversTheFWait",
         {.text = At(4, {0xD9, 0x00, 0x9B, 0x00}, {0xC3}), .relocations = {{kTextRva + 4}}},
         TextFileOffset(4),
         TextFileOffset(6),
         Verdict::kRelocated});
    // FLD [abs]; FWAIT: the relocation patches exactly the displacement.
    add({"RelocationOnTheOwnDisplacement",
         {.text = Join({{0xD9, 0x05}, AddressBytes(TextAddress(0x100)), {0x9B, 0xC3}}),
          .relocations = {{kTextRva + 2}}},
         TextFileOffset(0),
         TextFileOffset(6),
         Verdict::kConfirmed});
    add({"RelocationOffTheDisplacement",
         {.text = Join({{0xD9, 0x05}, AddressBytes(TextAddress(0x100)), {0x9B, 0xC3}}),
          .relocations = {{kTextRva + 1}}},
         TextFileOffset(0),
         TextFileOffset(6),
         Verdict::kRelocated});
    // DIR64 patches 8 bytes: taken as 4, it would miss the 9B.
    add({"Dir64CoversEightBytes",
         {.text = At(5, {0xD9, 0x00, 0x9B}, {0xC3}), .relocations = {{kTextRva, 10}}},
         TextFileOffset(5),
         TextFileOffset(7),
         Verdict::kRelocated});
    // HIGH patches 2 bytes, here the x87 instruction's first two.
    add({"HighCoversTheX87Bytes",
         {.text = At(0x20, kFldFWaitRet, {0xC3}), .relocations = {{kTextRva + 0x20, 1}}},
         TextFileOffset(0x20),
         TextFileOffset(0x22),
         Verdict::kRelocated});
    // Nothing reaches the function at 0x40; its prologue decodes the same
    // from wherever decoding starts.
    add({"UnreachedFunctionLocallySupported",
         {.text = At(0x40, kFunction, {0xC3})},
         TextFileOffset(0x46),
         TextFileOffset(0x48),
         Verdict::kLocallySupported});
    add({"UnreachedSetnpLocallyDisputed",
         {.text = At(0x40, {0xDD, 0xD8, 0x0F, 0x9B, 0xC0, 0xC3}, {0xC3})},
         TextFileOffset(0x41),
         TextFileOffset(0x43),
         Verdict::kLocallyDisputed});
    add({"EntryPointOutsideEverySection",
         {.text = kFunction, .entry = 0x9000},
         TextFileOffset(6),
         TextFileOffset(8),
         Verdict::kLocallySupported});
    add({"NoEntryPoint",
         {.text = kFunction, .entry = std::nullopt},
         TextFileOffset(6),
         TextFileOffset(8),
         Verdict::kLocallySupported});
    // MOV EAX,imm32 holds D9 00 9B; a JMP back into its middle is not followed.
    add({"JumpIntoTheMiddleOfAnInstruction",
         {.text = {0xB8, 0xD9, 0x00, 0x9B, 0xC3, 0xEB, 0xFA}},
         TextFileOffset(1),
         TextFileOffset(3),
         Verdict::kContradicted,
         TextFileOffset(0),
         "MOV EAX,$C39B00D9"});
    // MOV EAX,[table] reads a table inside the code.
    add({"TableReadAsData",
         {.text = At(0x20, {0xD9, 0x00, 0x9B, 0x00},
                     Join({{0xA1}, AddressBytes(TextAddress(0x20)), {0xC3}}))},
         TextFileOffset(0x20),
         TextFileOffset(0x22),
         Verdict::kReadAsData,
         TextFileOffset(0),
         "MOV EAX,[$00401020]"});
    // MOV EAX,[ECX*4+table]: the table runs to the next reached instruction.
    add({"IndexedTableReadAsData",
         {.text = At(0x28, {0xD9, 0x00, 0x9B, 0x00},
                     Join({{0x8B, 0x04, 0x8D}, AddressBytes(TextAddress(0x20)), {0xC3}}))},
         TextFileOffset(0x28),
         TextFileOffset(0x2A),
         Verdict::kReadAsData,
         TextFileOffset(0),
         "MOV EAX,[ECX*4+$401020]"});
    // MOV EAX,[ECX+table], the table's address relocated.
    add({"BasePlusAddressReadAsData",
         {.text = At(0x28, {0xD9, 0x00, 0x9B, 0x00},
                     Join({{0x8B, 0x81}, AddressBytes(TextAddress(0x20)), {0xC3}})),
          .relocations = {{kTextRva + 2}}},
         TextFileOffset(0x28),
         TextFileOffset(0x2A),
         Verdict::kReadAsData,
         TextFileOffset(0),
         "MOV EAX,[ECX+$401020]"});
    // JMP [EAX*4+table]: the cases are reached through the table's entries.
    add({"ThroughAJumpTable",
         {.text = At(
              0x50, kFldFWaitRet,
              At(0x40, {0xC3},
                 At(0x20, Join({AddressBytes(TextAddress(0x40)), AddressBytes(TextAddress(0x50))}),
                    Join({{0xFF, 0x24, 0x85}, AddressBytes(TextAddress(0x20))})))),
          .relocations = {{kTextRva + 3}, {kTextRva + 0x20}, {kTextRva + 0x24}}},
         TextFileOffset(0x50),
         TextFileOffset(0x52),
         Verdict::kConfirmed});
    add({"ThroughARelocatedPointer",
         {.text = At(0x40, kFldFWaitRet, {0xC3}),
          .data = AddressBytes(TextAddress(0x40)),
          .relocations = {{kDataRva}}},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kConfirmed});
    add({"FromAnExport",
         {.text = At(0x40, kFldFWaitRet, {0xC3}), .exports = {kTextRva + 0x40}},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kConfirmed});
    add({"FromATlsCallback",
         {.text = At(0x40, kFldFWaitRet, {0xC3}), .tls_callbacks = {kTextRva + 0x40}},
         TextFileOffset(0x40),
         TextFileOffset(0x42),
         Verdict::kConfirmed});
    // An export into .data, whose bytes read like x87 code: never followed.
    add({"ExportIntoData",
         {.text = {0xC3}, .data = At(0x10, kFldFWaitRet), .exports = {kDataRva + 0x10}},
         kDataRaw + 0x10,
         kDataRaw + 0x12,
         Verdict::kOutsideCode});
    // A call that does not return, followed by bytes that are no code: the
    // call and what came before it stay code.
    add({"BadBytesAfterACall",
         {.text = At(0x40, {0xC3},
                     Join({std::vector<std::uint8_t>(kFunction.begin(), kFunction.begin() + 9),
                           {0xE8, 0x32, 0x00, 0x00, 0x00, 0x0F, 0x04}}))},
         TextFileOffset(6),
         TextFileOffset(8),
         Verdict::kConfirmed});
    AddFixedBaseCases(add);
    AddSpeculativeCases(add);
    return cases;
}

class RemovalCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(RemovalCheckTest, JudgesTheCandidate) {
    const Case& c = GetParam();
    const std::vector<std::uint8_t> image = fixture::Build(c.image);
    const auto check = RemovalCheck::ForImage(image);
    ASSERT_NE(check, nullptr);
    const Judgement judgement = check->Judge(c.x87, c.fwait);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(judgement.other, c.other);
    EXPECT_EQ(judgement.other_text, c.other_text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalCheckTest, ::testing::ValuesIn(Cases()),
                         ::tarvix::testing::CaseName());

// Relocation tables a crafted file may hold: the check reads what it can and
// still follows the code from the entry point.
struct MalformedRelocations {
    const char* name;
    std::vector<std::uint8_t> table;
    std::uint32_t size_extra = 0;
};

void PrintTo(const MalformedRelocations& c, std::ostream* os) {
    *os << c.name;
}

class MalformedRelocationTest : public ::testing::TestWithParam<MalformedRelocations> {};

TEST_P(MalformedRelocationTest, CodeIsStillFollowed) {
    CheckImage image{.text = kFldFWaitRet};
    image.raw_relocations = GetParam().table;
    image.relocation_size_extra = GetParam().size_extra;
    const auto check = RemovalCheck::ForImage(fixture::Build(image));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->Judge(TextFileOffset(0), TextFileOffset(2)).verdict, Verdict::kConfirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, MalformedRelocationTest,
    ::testing::Values(
        MalformedRelocations{"BlockSizeZero", {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x04, 0x30}},
        MalformedRelocations{"BlockSizeBelowHeader", {0x00, 0x10, 0, 0, 4, 0, 0, 0}},
        MalformedRelocations{"BlockSizeHuge",
                             {0x00, 0x10, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0x08, 0x30}},
        MalformedRelocations{"PageFarOutside", {0x00, 0xF0, 0xFF, 0x7F, 10, 0, 0, 0, 0x00, 0x30}},
        MalformedRelocations{
            "SizeBeyondTheSection", {0x00, 0x30, 0, 0, 10, 0, 0, 0, 0, 0x30}, 0x7FFFFFF0},
        MalformedRelocations{"HighAdjWithoutItsPair", {0x00, 0x10, 0, 0, 10, 0, 0, 0, 0x08, 0x40}}),
    ::tarvix::testing::CaseName());

TEST(RemovalCheck, NoCheckForWhatIsNoPEImage) {
    EXPECT_EQ(RemovalCheck::ForImage(std::vector<std::uint8_t>{}), nullptr);
    EXPECT_EQ(RemovalCheck::ForImage(std::vector<std::uint8_t>{0xD9, 0x00, 0x9B}), nullptr);
    auto image = fixture::Build({.text = kFldFWaitRet});
    image[0x80] = 'X';  // the PE signature
    EXPECT_EQ(RemovalCheck::ForImage(image), nullptr);
}

TEST(RemovalCheck, EachByteIsDecodedOnceWhereverTheCodeIsEntered) {
    // Exports into every byte of a code section: starts inside instructions
    // already decoded are not decoded again.
    CheckImage image;
    for (int i = 0; i < 64; ++i)
        image.text.insert(image.text.end(), kFunction.begin(), kFunction.end());
    for (std::uint32_t i = 0; i < fixture::kTextSize; ++i) image.exports.push_back(kTextRva + i);
    const auto check = RemovalCheck::ForImage(fixture::Build(image));
    ASSERT_NE(check, nullptr);
    EXPECT_LE(check->Stats().decodes, std::int64_t{fixture::kTextSize});
}

}  // namespace
}  // namespace tarvix::check
