// The structures compilers write, each as a small image in which the only way
// to an FWAIT is through the structure: the check confirms the FWAIT (what
// --strict removes) when the structure is whole, and not when one of its
// checks fails (the near miss beside each case).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "check_image.h"
#include "delphi_structures.h"
#include "pe_fixture.h"
#include "removal_check.h"
#include "test_support.h"

namespace tarvix::check {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixture::AddressBytes;
using fixture::At;
using fixture::CheckImage;
using fixture::Join;
using fixture::kDataRva;
using fixture::TextAddress;
using fixture::TextFileOffset;

const Bytes kRet = {0xC3};
// FLD [EAX]; FWAIT; RET at .text offset kTarget: the candidate every case asks about.
const Bytes kFldFWaitRet = {0xD9, 0x00, 0x9B, 0xC3};
constexpr std::uint32_t kTarget = 0x200;
// Where the standard virtual methods of every class point: a RET.
constexpr std::uint32_t kStandardMethod = 0x10;

Bytes ShortString(const std::string& text) {
    Bytes bytes(1 + text.size());
    bytes[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

Bytes Word(std::uint16_t value) {
    return pe::fixture::LittleEndian(value, 2);
}

Bytes DWord(std::uint32_t value) {
    return pe::fixture::LittleEndian(value, 4);
}

Bytes Put(Bytes text, std::uint32_t offset, const Bytes& bytes) {
    return At(offset, bytes, std::move(text));
}

// A Delphi 2009+ VMT: the class reference at .text offset `at`, its header
// the 88 bytes before it.
struct Vmt {
    std::uint32_t at;
    std::uint32_t parent;  // the parent's class reference, or 0: TObject
    std::uint32_t name_at;
    std::string name;
    std::vector<std::uint32_t> virtuals = {};  // the class's own, as .text offsets
    std::uint32_t method_table = 0;            // .text offsets of its tables, or 0
    std::uint32_t dynamic_table = 0;
    std::uint32_t type_info = 0;
    std::uint32_t interface_table = 0;
    std::uint32_t instance_size = 8;
    std::uint32_t self_pointer = 0;     // 0: its own address
    std::uint32_t parent_pointer = 0;   // 0: the parent's self pointer
    std::uint32_t standard_method = 0;  // 0: kStandardMethod
};

std::uint32_t TextAddressOr0(std::uint32_t offset) {
    return offset == 0 ? 0 : TextAddress(offset);
}

Bytes WithVmt(Bytes text, const Vmt& vmt) {
    auto put = [&](std::int64_t field, std::uint32_t value) {
        text = Put(std::move(text), static_cast<std::uint32_t>(vmt.at + field), DWord(value));
    };
    put(-88, vmt.self_pointer != 0 ? vmt.self_pointer : TextAddress(vmt.at));
    put(-84, TextAddressOr0(vmt.interface_table));
    put(-80, 0);
    put(-76, 0);
    put(-72, TextAddressOr0(vmt.type_info));
    put(-68, 0);
    put(-64, TextAddressOr0(vmt.method_table));
    put(-60, TextAddressOr0(vmt.dynamic_table));
    put(-56, TextAddress(vmt.name_at));
    put(-52, vmt.instance_size);
    put(-48, vmt.parent_pointer != 0 ? vmt.parent_pointer
             : vmt.parent == 0       ? 0
                                     : TextAddress(vmt.parent - 88));
    for (int slot = -44; slot < 0; slot += 4)
        put(slot, vmt.standard_method != 0 ? vmt.standard_method : TextAddress(kStandardMethod));
    for (std::size_t k = 0; k < vmt.virtuals.size(); ++k)
        put(static_cast<std::int64_t>(4 * k), TextAddress(vmt.virtuals[k]));
    put(static_cast<std::int64_t>(4 * vmt.virtuals.size()), 0);
    return Put(std::move(text), vmt.name_at, ShortString(vmt.name));
}

// TObject at 0x98 and TDerived at 0xF0, right after it; the entry point
// returns at once, and nothing but the classes leads to kTarget.
const Vmt kTObject = {.at = 0x98, .parent = 0, .name_at = 0x1A0, .name = "TObject"};
Vmt Derived() {
    return {.at = 0xF0, .parent = 0x98, .name_at = 0x1B0, .name = "TDerived"};
}
Bytes Classes(const Vmt& derived, const Vmt& root = kTObject) {
    Bytes text = Put(Put({0xC3}, kStandardMethod, kRet), kTarget, kFldFWaitRet);
    return WithVmt(WithVmt(std::move(text), root), derived);
}
Vmt WithVirtual(Vmt vmt) {
    vmt.virtuals = {kTarget};
    return vmt;
}

struct Case {
    const char* name;
    CheckImage image;
    bool confirmed;
    std::uint32_t x87 = kTarget;  // .text offset of the candidate's x87 instruction
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

void AddDelphiClassCases(std::vector<Case>& cases) {
    cases.push_back({"VirtualMethodOfAClass", {.text = Classes(WithVirtual(Derived()))}, true});
    Vmt skewed = WithVirtual(Derived());
    skewed.self_pointer = TextAddress(skewed.at) + 4;
    cases.push_back({"SelfPointerOffByFour", {.text = Classes(skewed)}, false});
    Vmt unnamed = WithVirtual(Derived());
    unnamed.name = std::string("TDer\x01ved");
    cases.push_back({"ClassNameNoName", {.text = Classes(unnamed)}, false});
    Vmt orphan = WithVirtual(Derived());
    orphan.parent_pointer = TextAddress(0x98 - 84);  // not the parent's self pointer
    cases.push_back({"ParentLinkMissesItsClass", {.text = Classes(orphan)}, false});
    Vmt empty = WithVirtual(Derived());
    empty.instance_size = 0;
    cases.push_back({"NoInstanceSize", {.text = Classes(empty)}, false});
    Vmt no_methods = WithVirtual(Derived());
    no_methods.standard_method = 0x12345678;
    cases.push_back({"StandardMethodsOutsideTheCode", {.text = Classes(no_methods)}, false});
    Vmt root = kTObject;
    root.name = "TObjekt";
    cases.push_back({"RootIsNoTObject", {.text = Classes(WithVirtual(Derived()), root)}, false});

    // The published method table: one entry, Click.
    Vmt published = Derived();
    published.method_table = 0x300;
    const Bytes method_table =
        Join({Word(1), Word(2 + 4 + 6), DWord(TextAddress(kTarget)), ShortString("Click")});
    cases.push_back(
        {"PublishedMethod", {.text = Put(Classes(published), 0x300, method_table)}, true});
    const Bytes short_entry =
        Join({Word(1), Word(2 + 4 + 3), DWord(TextAddress(kTarget)), ShortString("Click")});
    cases.push_back({"PublishedMethodEntryTooShort",
                     {.text = Put(Classes(published), 0x300, short_entry)},
                     false});

    // The dynamic (message) methods: one, index -1.
    Vmt dynamic = Derived();
    dynamic.dynamic_table = 0x300;
    cases.push_back({"DynamicMethod",
                     {.text = Put(Classes(dynamic), 0x300,
                                  Join({Word(1), Word(0xFFFF), DWord(TextAddress(kTarget))}))},
                     true});
    cases.push_back({"DynamicMethodOutsideTheCode",
                     {.text = Put(Classes(dynamic), 0x300,
                                  Join({Word(2), Word(0xFFFF), Word(0xFFFE),
                                        DWord(TextAddress(kTarget)), DWord(0x12345678)}))},
                     false});

    // A property getter in the class's type information, which names the
    // class back.
    Vmt typed = Derived();
    typed.type_info = 0x300;
    auto type_info = [&](std::uint32_t class_type) {
        return Join({{7},
                     ShortString("TDerived"),
                     DWord(TextAddress(class_type)),
                     DWord(0),
                     Word(1),
                     ShortString("Unit1"),
                     Word(1),
                     // PropType, GetProc, SetProc (a field), StoredProc, Index, Default
                     DWord(0),
                     DWord(TextAddress(kTarget)),
                     DWord(0xFF000004),
                     DWord(1),
                     DWord(0x80000000),
                     DWord(0x80000000),
                     Word(0),
                     ShortString("Value")});
    };
    cases.push_back(
        {"PropertyGetter", {.text = Put(Classes(typed), 0x300, type_info(typed.at))}, true});
    cases.push_back({"TypeInfoOfAnotherClass",
                     {.text = Put(Classes(typed), 0x300, type_info(kTObject.at))},
                     false});

    // An interface: its method table holds a stub that moves Self by
    // -IOffset and jumps to the method.
    Vmt implementing = Derived();
    implementing.interface_table = 0x300;
    auto with_interface = [&](std::uint8_t adjust) {
        const Bytes table =
            Join({DWord(1), Bytes(16, 0), DWord(TextAddress(0x340)), DWord(12), DWord(0)});
        const Bytes stub =
            Join({{0x83, 0x44, 0x24, 0x04, adjust, 0xE9}, DWord(kTarget - (0x220 + 10))});
        return Put(Put(Put(Classes(implementing), 0x300, table), 0x340, DWord(TextAddress(0x220))),
                   0x220, stub);
    };
    cases.push_back({"InterfaceMethodStub", {.text = with_interface(0xF4)}, true});
    cases.push_back({"InterfaceStubOfAnotherOffset", {.text = with_interface(0xF8)}, false});
}

void AddDelphiStartAndExceptionCases(std::vector<Case>& cases) {
    // MOV EAX,table; CALL start-up; RET, and the table: one unit whose
    // initialisation is kTarget.
    auto init_table = [](std::uint32_t count) {
        const Bytes entry =
            Join({{0xB8}, DWord(TextAddress(0x300)), {0xE8}, DWord(kStandardMethod - 10), {0xC3}});
        // In a Delphi program, where TObject is.
        return WithVmt(Put(Put(Put(entry, kStandardMethod, kRet), kTarget, kFldFWaitRet), 0x300,
                           Join({DWord(count), DWord(TextAddress(0x308)),
                                 DWord(TextAddress(kTarget)), DWord(0)})),
                       kTObject);
    };
    cases.push_back({"UnitInitialisation", {.text = init_table(1)}, true});
    cases.push_back({"UnitCountPastTheSection", {.text = init_table(0x10000)}, false});

    // XOR EAX,EAX; PUSH EBP; PUSH stub; PUSH FS:[EAX]; MOV FS:[EAX],ESP for
    // each stub; the stubs JMP to one handler of the run-time library.
    auto frames = [](std::vector<std::uint32_t> stubs, const Bytes& tail) {
        Bytes entry = {0x33, 0xC0};
        for (const std::uint32_t stub : stubs)
            entry = Join({entry,
                          {0x55, 0x68},
                          DWord(TextAddress(stub)),
                          {0x64, 0xFF, 0x30, 0x64, 0x89, 0x20}});
        // The entry jumps over the standard methods' RET to the frames.
        Bytes text = Put(Put(Put({0xEB, 0x1E}, kStandardMethod, kRet), 0x20, Join({entry, kRet})),
                         0x140, kRet);
        for (const std::uint32_t stub : stubs)
            text = Put(std::move(text), stub, Join({{0xE9}, DWord(0x140 - (stub + 5)), tail}));
        // Stubs count only in a program with Delphi's classes.
        return WithVmt(std::move(text), kTObject);
    };
    cases.push_back({"FinallyOrExceptBlockAfterHandlerStubs",
                     {.text = frames({0x100, 0x120}, kFldFWaitRet)},
                     true,
                     0x105});
    cases.push_back(
        {"TheOnlyHandlerStubTellsNothing", {.text = frames({0x100}, kFldFWaitRet)}, false, 0x105});
    // try ... except on E: TObject do: a class table after the stubs.
    auto on_exception = [&](std::uint32_t class_reference) {
        const Bytes table = Join({DWord(1), DWord(class_reference), DWord(TextAddress(kTarget))});
        return Put(frames({0x100, 0x120}, table), kTarget, kFldFWaitRet);
    };
    cases.push_back({"ExceptClauseOfAClass", {.text = on_exception(TextAddress(0x98 - 88))}, true});
    cases.push_back(
        {"ExceptClauseOfNoClass", {.text = on_exception(TextAddress(0x98 - 84))}, false});
    // MOV FS:[EAX],EDX; PUSH after; RET: the end of a try ... finally block.
    cases.push_back(
        {"CodeAFinallyBlockReturnsTo",
         {.text = Put(Join({{0x64, 0x89, 0x10, 0x68}, DWord(TextAddress(kTarget)), kRet}), kTarget,
                      kFldFWaitRet)},
         true});
    cases.push_back({"PushedAddressWithoutAFrame",
                     {.text = Put(Join({{0x89, 0x10, 0x68}, DWord(TextAddress(kTarget)), kRet}),
                                  kTarget, kFldFWaitRet)},
                     false});
}

// GCC's .eh_frame at the start of .data: a CIE ("zR", pointers relative to
// themselves) and one FDE for the function at .text offset `function`.
Bytes EhFrame(std::uint32_t function_rva, std::uint8_t data_alignment = 0x7C) {
    Bytes cie = {0, 0, 0,    0,    1, 'z', 'R',  0, 1, data_alignment,
                 8, 1, 0x1B, 0x0C, 4, 4,   0x88, 1, 0, 0};
    Bytes frame = Join({DWord(static_cast<std::uint32_t>(cie.size())), cie});
    const auto fde_at = static_cast<std::uint32_t>(frame.size());
    const std::uint32_t begin_field = kDataRva + fde_at + 8;
    const Bytes fde = Join({DWord(fde_at + 4),
                            DWord(function_rva - begin_field),
                            DWord(static_cast<std::uint32_t>(kFldFWaitRet.size())),
                            {0, 0, 0, 0}});
    return Join({frame, DWord(static_cast<std::uint32_t>(fde.size())), fde, DWord(0)});
}

void AddGccCases(std::vector<Case>& cases) {
    const Bytes text = Put({0xC3}, kTarget, kFldFWaitRet);
    cases.push_back({"FunctionOfAnUnwindTable",
                     {.text = text, .data = EhFrame(fixture::kTextRva + kTarget)},
                     true});
    cases.push_back({"UnwindTableWithAnotherDataAlignment",
                     {.text = text, .data = EhFrame(fixture::kTextRva + kTarget, 0x78)},
                     false});
    cases.push_back({"UnwindTableNamingDataAsCode",
                     {.text = text, .data = Join({EhFrame(kDataRva + 0x100)})},
                     false});
}

void AddSharedVtableCases(std::vector<Case>& cases) {
    // Methods at 10, 11, 12 (RETs), kTarget and 0x210.
    const Bytes text = Put(Put(Put({0xC3}, 0x10, {0xC3, 0xC3, 0xC3, 0xC3}), kTarget, kFldFWaitRet),
                           0x210, kFldFWaitRet);
    auto table = [](std::vector<std::uint32_t> methods) {
        Bytes bytes;
        for (const std::uint32_t method : methods)
            bytes = Join({bytes, DWord(TextAddress(method))});
        return Join({bytes, DWord(0)});
    };
    cases.push_back(
        {"TablesSharingTheirFirstThreeMethods",
         {.text = text,
          .data = Join({table({0x10, 0x11, 0x12, kTarget}), table({0x10, 0x11, 0x12, 0x210})})},
         true});
    cases.push_back(
        {"ALoneTable", {.text = text, .data = table({0x10, 0x11, 0x12, kTarget})}, false});
    cases.push_back(
        {"TablesSharingTwoMethods",
         {.text = text,
          .data = Join({table({0x10, 0x11, 0x13, kTarget}), table({0x10, 0x11, 0x12, 0x210})})},
         false});
    cases.push_back(
        {"TablesOfOneRepeatedAddress",
         {.text = text,
          .data = Join({table({0x10, 0x10, 0x11, kTarget}), table({0x10, 0x10, 0x11, 0x210})})},
         false});
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    AddDelphiClassCases(cases);
    AddDelphiStartAndExceptionCases(cases);
    AddGccCases(cases);
    AddSharedVtableCases(cases);
    return cases;
}

class CompilerStructureTest : public ::testing::TestWithParam<Case> {};

TEST_P(CompilerStructureTest, ConfirmsWhatOnlyAWholeStructureReaches) {
    const Case& c = GetParam();
    const std::vector<std::uint8_t> image = fixture::Build(c.image);
    const auto check = RemovalCheck::ForImage(image);
    ASSERT_NE(check, nullptr);
    const Verdict verdict = check->Judge(TextFileOffset(c.x87), TextFileOffset(c.x87 + 2)).verdict;
    if (c.confirmed) {
        EXPECT_EQ(verdict, Verdict::kConfirmed);
    } else {
        EXPECT_NE(verdict, Verdict::kConfirmed);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompilerStructureTest, ::testing::ValuesIn(AllCases()),
                         ::tarvix::testing::CaseName());

TEST(ExceptionFrameBytes, AreRecognisedOnlyWhole) {
    const Bytes frame = {0x68, 0x78, 0x56, 0x34, 0x12, 0x64, 0xFF, 0x30, 0x64, 0x89, 0x20};
    EXPECT_EQ(HandlerOfExceptionFrame(frame), 0x12345678u);
    Bytes other_register = frame;
    other_register[10] = 0x22;  // MOV FS:[EDX],ESP after PUSH FS:[EAX]
    EXPECT_FALSE(HandlerOfExceptionFrame(other_register).has_value());
    EXPECT_FALSE(HandlerOfExceptionFrame(Bytes(frame.begin(), frame.end() - 1)).has_value());
    EXPECT_TRUE(UnlinksExceptionFrame(Bytes{0x64, 0x89, 0x10}));   // MOV FS:[EAX],EDX
    EXPECT_FALSE(UnlinksExceptionFrame(Bytes{0x64, 0x89, 0x20}));  // MOV FS:[EAX],ESP links
    EXPECT_FALSE(UnlinksExceptionFrame(Bytes{0x64, 0x89, 0x15}));  // MOV FS:[disp32],EDX
}

}  // namespace
}  // namespace tarvix::check
