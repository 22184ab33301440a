#pragma once

#include <array>
#include <string_view>

// The x87 opcode map as data: escape bytes D8..DF, ModR/M byte, SIB byte.
namespace tarvix::x87 {

// clang-format off

// One mnemonic (or nothing) for each value of a 3-bit field.
using Group = std::array<std::string_view, 8>;

inline constexpr std::string_view kNone{};  // not an instruction

inline constexpr Group kFloatArithmetic = {"FADD", "FMUL", "FCOM",  "FCOMP",
                                           "FSUB", "FSUBR", "FDIV", "FDIVR"};
inline constexpr Group kIntegerArithmetic = {"FIADD", "FIMUL",  "FICOM", "FICOMP",
                                             "FISUB", "FISUBR", "FIDIV", "FIDIVR"};

inline constexpr Group RegisterNames = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};

// Register forms (ModR/M C0..FF) by escape byte and range of eight ModR/M values.
// A cell names the mnemonic of the stack form "MNEMONIC ST(0),ST(i)", or is one
// of the markers below.
inline constexpr std::string_view kSingle = "<single>";  // see kSingleForms
inline constexpr std::string_view kD9Fixed = "<D9 fixed>";  // see kD9FixedForms

inline constexpr std::array<Group, 8> kRegisterForms = {{
    //        C0..C7     C8..CF     D0..D7      D8..DF     E0..E7    E8..EF     F0..F7    F8..FF
    /* D8 */ {"FADD",    "FMUL",    "FCOM",     "FCOMP",   "FSUB",   "FSUBR",   "FDIV",   "FDIVR"},
    /* D9 */ {"FLD",     "FXCH",    kSingle,    kNone,     kD9Fixed, kD9Fixed,  kD9Fixed, kD9Fixed},
    /* DA */ {"FCMOVB",  "FCMOVE",  "FCMOVBE",  "FCMOVU",  kNone,    kSingle,   kNone,    kNone},
    /* DB */ {"FCMOVNB", "FCMOVNE", "FCMOVNBE", "FCMOVNU", kSingle,  "FUCOMI",  "FCOMI",  kNone},
    /* DC */ {"FADD",    "FMUL",    kNone,      kNone,     "FSUBR",  "FSUB",    "FDIVR",  "FDIV"},
    /* DD */ {"FFREE",   kNone,     "FST",      "FSTP",    "FUCOM",  "FUCOMP",  kNone,    kNone},
    /* DE */ {"FADDP",   "FMULP",   kNone,      kSingle,   "FSUBRP", "FSUBP",   "FDIVRP", "FDIVP"},
    /* DF */ {kNone,     kNone,     kNone,      kNone,     kSingle,  "FUCOMIP", "FCOMIP", kNone},
}};

// Ranges marked kSingle hold one instruction each; the other seven values of
// the range are not instructions.
struct SingleForm {
    unsigned char escape;
    unsigned char modrm;
    std::string_view text;
};
inline constexpr std::array<SingleForm, 6> kSingleForms = {{
    {0xD9, 0xD0, "FNOP"},
    {0xDA, 0xE9, "FUCOMPP"},
    {0xDB, 0xE2, "FCLEX"},
    {0xDB, 0xE3, "FINIT"},
    {0xDE, 0xD9, "FCOMPP"},
    {0xDF, 0xE0, "FSTSW AX"},
}};

// Fixed forms of escape D9, ModR/M E0..FF: row E0, E8, F0, F8; column +0..+7.
inline constexpr std::array<Group, 4> kD9FixedForms = {{
    //        +0       +1        +2        +3         +4         +5        +6         +7
    /* E0 */ {"FCHS",  "FABS",   kNone,    kNone,     "FTST",    "FXAM",   kNone,     kNone},
    /* E8 */ {"FLD1",  "FLDL2T", "FLDL2E", "FLDPI",   "FLDLG2",  "FLDLN2", "FLDZ",    kNone},
    /* F0 */ {"F2XM1", "FYL2X",  "FPTAN",  "FPATAN",  "FXTRACT", "FPREM1", "FDECSTP", "FINCSTP"},
    /* F8 */ {"FPREM", "FYL2XP1", "FSQRT", "FSINCOS", "FRNDINT", "FSCALE", "FSIN",    "FCOS"},
}};

// Memory forms (ModR/M 00..BF) by escape byte and reg field.
inline constexpr std::array<Group, 8> kMemoryForms = {{
    /* D8 */ kFloatArithmetic,
    //        /0       /1       /2       /3        /4        /5       /6        /7
    /* D9 */ {"FLD",   kNone,   "FST",   "FSTP",   "FLDENV", "FLDCW", "FSTENV", "FSTCW"},
    /* DA */ kIntegerArithmetic,
    /* DB */ {"FILD",  kNone,   "FIST",  "FISTP",  kNone,    "FLD",   kNone,    "FSTP"},
    /* DC */ kFloatArithmetic,
    /* DD */ {"FLD",   kNone,   "FST",   "FSTP",   "FRSTOR", kNone,   "FSAVE",  "FSTSW"},
    /* DE */ kIntegerArithmetic,
    /* DF */ {"FILD",  kNone,   "FIST",  "FISTP",  "FBLD",   "FILD",  "FBSTP",  "FISTP"},
}};

// Bytes of a memory operand after the ModR/M byte (SIB and displacement), by
// mod and by the form that rm (and, with a SIB byte, base) select.
enum OperandShape { kRegister = 0, kRm101 = 1, kSib = 2, kSibBase101 = 3 };
inline constexpr std::array<std::array<int, 4>, 3> kOperandBytes = {{
    //            rm     rm 101  SIB    SIB base 101
    /* mod 00 */ {0,     4,      1,     5},
    /* mod 01 */ {1,     1,      2,     2},
    /* mod 10 */ {4,     4,      5,     5},
}};

// Index piece of a SIB operand, by scale; index 100 means no index.
inline constexpr std::array<std::string_view, 4> kScaleTexts = {"+", "*2 +", "*4 +", "*8 +"};

// clang-format on

}  // namespace tarvix::x87
