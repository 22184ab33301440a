#include "layout_generator.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "byte_reader.h"
#include "pe_fixture.h"

namespace tarvix::layouts {
namespace {

namespace fixture = tarvix::pe::fixture;

constexpr std::uint32_t kImageBase = 0x00400000;
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kHeadersSize = fixture::kDataRaw;
constexpr std::uint8_t kFWait = 0x9B;

std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// splitmix64: the same layouts from a seed with every compiler and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t Below(std::size_t n) { return static_cast<std::uint32_t>(Next() % n); }
    int Between(int low, int high) { return low + static_cast<int>(Below(high - low + 1)); }
    bool Chance(int percent) { return Below(100) < static_cast<std::uint32_t>(percent); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next()); }
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[Below(items.size())];
    }

private:
    std::uint64_t state_;
};

using Bytes = std::vector<std::uint8_t>;

// x87 register forms that compilers emit: (escape, ModR/M).
const std::vector<std::pair<std::uint8_t, std::uint8_t>>& RegisterForms() {
    static const auto forms = [] {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> list;
        auto add = [&list](int escape, int modrm) {
            list.emplace_back(static_cast<std::uint8_t>(escape), static_cast<std::uint8_t>(modrm));
        };
        for (int i = 0; i < 8; ++i) {
            for (int base : {0xC0, 0xC8}) add(0xD9, base + i);  // FLD, FXCH
            for (int base : {0xD0, 0xD8}) add(0xDD, base + i);  // FST, FSTP
            for (int base : {0xC0, 0xC8, 0xE0, 0xE8, 0xF0, 0xF8}) {
                add(0xD8, base + i);  // FADD .. FDIVR ST(0),ST(i)
                add(0xDC, base + i);  // and ST(i),ST(0)
            }
            add(0xDB, 0xF0 + i);  // FCOMI
            add(0xDF, 0xE8 + i);  // FUCOMIP
        }
        for (int modrm : {0xC1, 0xC9, 0xD9, 0xE1, 0xE9, 0xF1, 0xF9}) add(0xDE, modrm);
        for (int modrm : {0xE0, 0xE1, 0xE4, 0xE5, 0xE8, 0xEB, 0xEE, 0xF0, 0xF1, 0xF2, 0xF3, 0xF8,
                          0xFA, 0xFC, 0xFD, 0xFE, 0xFF})
            add(0xD9, modrm);
        add(0xDA, 0xE9);  // FUCOMPP
        return list;
    }();
    return forms;
}

// Two or three bytes that read as an x87 instruction, for planting before a
// 9B in data: a register form, or a memory form [reg+disp8] whose ModR/M and
// displacement are ASCII letters when `letters` (FADD/FIADD rows have all
// eight memory forms).
Bytes X87Lookalike(Random& random, bool letters) {
    if (!letters || random.Chance(50)) {
        const auto& [escape, modrm] = random.Pick(RegisterForms());
        return {escape, modrm};
    }
    static const std::vector<std::uint8_t> escapes = {0xD8, 0xDA, 0xDC, 0xDE};
    std::uint8_t modrm = 0;
    do {
        modrm = static_cast<std::uint8_t>(random.Chance(50) ? random.Between('A', 'Z')
                                                            : random.Between('a', 'z'));
    } while ((modrm & 7) == 4 || modrm >= 0x80 || modrm < 0x40);  // no SIB byte
    return {random.Pick(escapes), modrm, static_cast<std::uint8_t>(random.Between('a', 'z'))};
}

enum class Where { kText, kData };

// The two sections being written, with labels and the fields that hold
// their addresses, filled in once both sections have their place.
class Program {
public:
    Bytes& Of(Where where) { return where == Where::kText ? text_ : data_; }
    std::uint32_t Size(Where where) { return static_cast<std::uint32_t>(Of(where).size()); }

    int NewLabel() {
        places_.push_back({Where::kText, 0});
        return static_cast<int>(places_.size()) - 1;
    }
    void Bind(int label, Where where) { places_[label] = {where, Size(where)}; }
    std::uint32_t OffsetOf(int label) const { return places_[label].second; }

    void Put(Where where, std::initializer_list<std::uint8_t> bytes) {
        Of(where).insert(Of(where).end(), bytes);
    }
    void Put(Where where, const Bytes& bytes) {
        Of(where).insert(Of(where).end(), bytes.begin(), bytes.end());
    }
    void Absolute(Where where, int label, std::int32_t addend = 0) {
        fixups_.push_back({where, Size(where), label, addend, false});
        Put(where, {0, 0, 0, 0});
    }
    void Relative(int label) {
        fixups_.push_back({Where::kText, Size(Where::kText), label, 0, true});
        Put(Where::kText, {0, 0, 0, 0});
    }

    void Resolve(std::uint32_t text_address, std::uint32_t data_address) {
        auto address = [&](Where where, std::uint32_t offset) {
            return (where == Where::kText ? text_address : data_address) + offset;
        };
        for (const Fixup& fixup : fixups_) {
            const auto& [where, offset] = places_[fixup.label];
            std::uint32_t value = address(where, offset) + static_cast<std::uint32_t>(fixup.addend);
            if (fixup.relative) value -= address(fixup.where, fixup.at + 4);
            fixture::Put32(Of(fixup.where), fixup.at, value);
        }
    }

private:
    struct Fixup {
        Where where;
        std::uint32_t at;
        int label;
        std::int32_t addend;
        bool relative;  // rel32 from the end of the field; otherwise an address
    };
    Bytes text_;
    Bytes data_;
    std::vector<std::pair<Where, std::uint32_t>> places_;
    std::vector<Fixup> fixups_;
};

struct Function {
    int label = -1;
    Reach reach = Reach::kDirect;
    std::vector<int> callees;  // indices of direct functions it calls
    int tail = -1;             // the direct function it ends with a JMP to
    bool inline_string = false;
    bool exit_branch = false;
    bool calls_die = false;
    bool at_9b = false;  // starts at an address whose low byte is 9B
};

struct Vmt {
    std::vector<int> methods;  // indices into functions
    Where where = Where::kText;
    bool plant = false;  // header D? 05 before method 0, method 1 at ..9B
    int label = -1;
    int object = -1;  // in .data: the VMT's address, then a double
};

// Constants read by x87 instructions, laid out after a function's RET or on
// their own: doubles and extendeds, or a record of 16-bit integers. Each read
// takes exactly one item at its own width, as compiled code does.
struct Constants {
    int label = -1;
    Region region = Region::kFloat;
    Bytes bytes;
    std::vector<std::pair<std::uint8_t, int>> items;  // offset, size (2, 8 or 10)
};

struct Places;

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}
    Layout Run();

private:
    // .text, instruction by instruction, each one noted for the self-check.
    void Insn(std::initializer_list<std::uint8_t> bytes) { Insn(Bytes(bytes)); }
    void Insn(const Bytes& bytes) {
        instructions_.emplace_back(program_.Size(Where::kText), static_cast<int>(bytes.size()));
        program_.Put(Where::kText, bytes);
    }
    void InsnAbsolute(std::initializer_list<std::uint8_t> opcode, int label,
                      std::int32_t addend = 0) {
        instructions_.emplace_back(program_.Size(Where::kText),
                                   static_cast<int>(opcode.size()) + 4);
        program_.Put(Where::kText, opcode);
        program_.Absolute(Where::kText, label, addend);
    }
    void InsnImport(std::initializer_list<std::uint8_t> opcode, std::uint32_t address) {
        Bytes bytes(opcode);
        const Bytes address_bytes = fixture::LittleEndian(address, 4);
        bytes.insert(bytes.end(), address_bytes.begin(), address_bytes.end());
        Insn(bytes);
    }
    void InsnRelative(std::initializer_list<std::uint8_t> opcode, int label) {
        instructions_.emplace_back(program_.Size(Where::kText),
                                   static_cast<int>(opcode.size()) + 4);
        program_.Put(Where::kText, opcode);
        program_.Relative(label);
    }
    void Mark(Where where, Region region) {
        auto& marks = where == Where::kText ? text_marks_ : data_marks_;
        marks.emplace_back(program_.Size(where), region);
    }
    void Bind(int label) { program_.Bind(label, Where::kText); }

    Bytes ImportTables(fixture::Layout& tables);
    void Plan();
    void EmitData();
    void EmitText();
    Places Place(const fixture::Layout& tables);
    void WriteHeaders(Bytes& file, const Places& at);
    void Describe(Layout& layout, const Places& at) const;

    void EmitFunction(Function& function);
    void EmitEntry();
    void EmitJumpFunction(int index);
    void EmitDispatcher();
    void EmitDie();
    void EmitSkipString();
    void EmitVmt(Vmt& vmt);

    // Delphi's structures (see EmitDelphi).
    enum class Miss { kNone, kSkewedSelf, kNoName, kLostParent };
    void EmitDelphi();
    // An except block starts right after its stub: `aligned` false.
    int EmitDelphiFunction(bool aligned = true);
    int EmitLookalikes();
    void EmitDelphiVmt(int vmt, int parent, const std::vector<int>& methods, int method_table,
                       int standard_method, Miss miss);
    int EmitMethodTable(int function);
    int EmitInitTable(const std::vector<int>& procedures, bool near_miss);
    int EmitReturn();
    int EmitExceptionFrames(int& class_vmt);
    std::string ClassName();

    void Step(Reach reach, bool frame, std::vector<Constants>& trailing);
    void X87Step(Reach reach, bool frame, std::vector<Constants>& trailing);
    void IntegerStep(bool frame);
    void FWaitMaybe(Reach reach);
    Constants& ConstantsFor(std::vector<Constants>& trailing, bool record);
    void EmitConstants(const Constants& block);

    Bytes MakeString();
    Constants MakeFloats();
    Constants MakeRecord();
    Bytes StaleBytes();
    void EmitDataBlock(Region region);
    void EmitStringPointers(std::vector<int> strings);
    void EmitPadding(std::uint32_t alignment, std::uint32_t residue = 0);

    Random random_;
    Program program_;
    std::vector<std::pair<std::uint32_t, Reach>> real_;  // .text offsets
    std::vector<std::pair<std::uint32_t, int>> instructions_;
    std::vector<std::pair<std::uint32_t, Region>> text_marks_;
    std::vector<std::pair<std::uint32_t, Region>> data_marks_;

    std::vector<Function> functions_;
    std::vector<int> direct_;         // function indices
    std::vector<int> jump_;           // dispatchers of jump tables
    std::vector<int> pointer_;        // reached only through a pointer in .data
    std::vector<int> pointer_slots_;  // their labels in .data
    std::vector<Vmt> vmts_;
    int dispatcher_ = -1;
    int die_ = -1;
    int skip_string_ = -1;
    int entry_ = -1;
    int delphi_entry_ = -1;  // Delphi's start-up, when the layout has one
    std::vector<std::function<void()>> pieces_;
    std::vector<Constants> standalone_constants_;
    std::uint32_t exit_process_ = 0;  // import address table slots
    std::uint32_t exit_thread_ = 0;
    std::uint32_t tick_count_ = 0;
};

// ------------------------------------------------------------------ data

Bytes Generator::MakeString() {
    static const std::vector<std::uint8_t> latin1 = {0xC4, 0xC5, 0xC9, 0xD6, 0xD8, 0xDC, 0xDF,
                                                     0xE0, 0xE4, 0xE5, 0xE7, 0xE8, 0xE9, 0xF1,
                                                     0xF6, 0xF8, 0xFC, 0xE6, 0xDE, 0xDD};
    static const std::string ascii =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;-!?%()";
    Bytes text;
    const int length = random_.Between(2, 40);
    const int latin1_share = random_.Between(0, 40);
    while (static_cast<int>(text.size()) < length) {
        if (random_.Chance(8)) {
            const Bytes plant = X87Lookalike(random_, true);
            text.insert(text.end(), plant.begin(), plant.end());
            text.push_back(kFWait);  // the cp1252 quote
        } else if (random_.Chance(3)) {
            text.push_back(kFWait);
        } else if (random_.Chance(latin1_share)) {
            text.push_back(random_.Pick(latin1));
        } else {
            text.push_back(static_cast<std::uint8_t>(ascii[random_.Below(ascii.size())]));
        }
    }
    text.push_back(0);
    return text;
}

Constants Generator::MakeFloats() {
    Constants block;
    const int count = random_.Between(1, 5);
    for (int i = 0; i < count; ++i) {
        const bool extended = random_.Chance(40);
        const std::size_t size = extended ? 10 : 8;
        Bytes value(size);
        for (auto& byte : value) byte = random_.Byte();
        if (extended) {
            value[7] |= 0x80;  // the integer bit of a normal number
            value[9] = random_.Chance(50) ? 0x3F : 0x40;
        } else {
            value[7] = random_.Chance(50) ? 0x3F : 0xC0;
        }
        if (random_.Chance(60)) {
            // The plant lies beyond the first four bytes, where a 32-bit
            // read does not reach.
            const Bytes plant = X87Lookalike(random_, false);
            const std::size_t last = extended ? 8 : 6;
            const std::size_t at = std::min<std::size_t>(4 + random_.Below(3), last - plant.size());
            std::copy(plant.begin(), plant.end(), value.begin() + static_cast<std::ptrdiff_t>(at));
            value[at + plant.size()] = kFWait;
        }
        block.items.emplace_back(static_cast<std::uint8_t>(block.bytes.size()),
                                 static_cast<int>(size));
        block.bytes.insert(block.bytes.end(), value.begin(), value.end());
        if (extended && random_.Chance(50)) block.bytes.insert(block.bytes.end(), {0, 0});
    }
    return block;
}

Constants Generator::MakeRecord() {
    Constants record;
    record.region = Region::kRecord;
    auto add = [&record](std::uint16_t value) {
        record.items.emplace_back(static_cast<std::uint8_t>(record.bytes.size()), 2);
        const Bytes value_bytes = fixture::LittleEndian(value, 2);
        record.bytes.insert(record.bytes.end(), value_bytes.begin(), value_bytes.end());
    };
    for (int count = random_.Between(3, 16); count > 0; --count) {
        if (random_.Chance(30) && count > 1) {
            // An x87 escape with a short memory ModR/M (reg 0, mod 0, no SIB
            // or displacement), then 155: D? 0? 9B 00.
            static const std::vector<std::uint8_t> modrms = {0, 1, 2, 3, 6, 7};
            add(static_cast<std::uint16_t>(random_.Between(0xD8, 0xDF) | random_.Pick(modrms)
                                                                             << 8));
            add(kFWait);
            --count;
        } else {
            add(static_cast<std::uint16_t>(random_.Below(1000)));
        }
    }
    return record;
}

// Bytes of code from an older build, left in the padding.
Bytes Generator::StaleBytes() {
    Bytes stale;
    const int count = random_.Between(1, 3);
    for (int i = 0; i < count; ++i) {
        const auto& [escape, modrm] = random_.Pick(RegisterForms());
        stale.insert(stale.end(), {escape, modrm, kFWait});
    }
    if (random_.Chance(50)) stale.push_back(0xC3);
    return stale;
}

void Generator::EmitPadding(std::uint32_t alignment, std::uint32_t residue) {
    Mark(Where::kText, Region::kPadding);
    if (random_.Chance(30)) program_.Put(Where::kText, StaleBytes());
    static const std::vector<std::uint8_t> fillers = {0xCC, 0x90, 0x00};
    const std::uint8_t filler = random_.Pick(fillers);
    while (program_.Size(Where::kText) % alignment != residue) program_.Put(Where::kText, {filler});
}

void Generator::EmitConstants(const Constants& block) {
    Mark(Where::kText, block.region);
    Bind(block.label);
    program_.Put(Where::kText, block.bytes);
}

void Generator::EmitDataBlock(Region region) {
    Mark(Where::kText, region);
    switch (random_.Below(3)) {
        case 0:
            program_.Put(Where::kText, MakeString());
            break;
        case 1:
            program_.Put(Where::kText, MakeFloats().bytes);
            break;
        default:
            program_.Put(Where::kText, MakeRecord().bytes);
            break;
    }
}

// A table of pointers to strings, the strings right after it.
void Generator::EmitStringPointers(std::vector<int> strings) {
    Mark(Where::kText, Region::kStringPointers);
    for (const int label : strings) program_.Absolute(Where::kText, label);
    Mark(Where::kText, Region::kString);
    for (const int label : strings) {
        Bind(label);
        program_.Put(Where::kText, MakeString());
    }
}

// ------------------------------------------------------------------ code

void Generator::FWaitMaybe(Reach reach) {
    if (!random_.Chance(85)) return;
    real_.emplace_back(program_.Size(Where::kText), reach);
    Insn({kFWait});
}

Constants& Generator::ConstantsFor(std::vector<Constants>& trailing, bool record) {
    auto& blocks = random_.Chance(60) ? trailing : standalone_constants_;
    const Region region = record ? Region::kRecord : Region::kFloat;
    if (blocks.empty() || blocks.back().region != region || random_.Chance(30)) {
        blocks.push_back(record ? MakeRecord() : MakeFloats());
        blocks.back().label = program_.NewLabel();
    }
    return blocks.back();
}

void Generator::X87Step(Reach reach, bool frame, std::vector<Constants>& trailing) {
    const auto disp8 = [&] { return static_cast<std::uint8_t>(4 * random_.Between(1, 31)); };
    switch (random_.Below(6)) {
        case 0:
        case 1: {
            const auto& [escape, modrm] = random_.Pick(RegisterForms());
            Insn({escape, modrm});
            break;
        }
        case 2: {  // an argument or a local: FLD/FADD/FMUL/FSTP m64, FILD m32
            static const std::vector<std::pair<std::uint8_t, std::uint8_t>> forms = {
                {0xDD, 0}, {0xDC, 0}, {0xDC, 1}, {0xDD, 3}, {0xDB, 0}, {0xD9, 0}};
            const auto& [escape, reg] = random_.Pick(forms);
            if (frame && random_.Chance(50)) {
                Insn({escape, static_cast<std::uint8_t>(0x45 | reg << 3), disp8()});  // [EBP+d8]
            } else {
                Insn({escape, static_cast<std::uint8_t>(0x44 | reg << 3), 0x24,
                      disp8()});  // [ESP+d8]
            }
            break;
        }
        case 3:
        case 4: {  // a double or an extended through its absolute address
            Constants& block = ConstantsFor(trailing, false);
            const auto& [at, size] = random_.Pick(block.items);
            static const std::vector<std::uint8_t> m64 = {0xDD, 0xDC};  // FLD, FADD/FMUL
            if (size == 10) {
                InsnAbsolute({0xDB, 0x2D}, block.label, at);  // FLD TBYTE
            } else {
                const std::uint8_t escape = random_.Pick(m64);
                InsnAbsolute({escape, escape == 0xDD ? std::uint8_t{0x05} : std::uint8_t{0x0D}},
                             block.label, at);
            }
            break;
        }
        default: {  // base + displacement: MOV ECX,block; FLD/FMUL/FILD [ECX+d8]
            Constants& block = ConstantsFor(trailing, random_.Chance(30));
            InsnAbsolute({0xB9}, block.label);
            const auto& [at, size] = random_.Pick(block.items);
            if (size == 2) {
                Insn({0xDF, 0x41, at});  // FILD WORD
            } else if (size == 10) {
                Insn({0xDB, 0x69, at});  // FLD TBYTE
            } else {
                Insn({random_.Chance(50) ? std::uint8_t{0xDD} : std::uint8_t{0xDC}, 0x41,
                      at});  // FLD, FADD
            }
            break;
        }
    }
    FWaitMaybe(reach);
}

void Generator::IntegerStep(bool frame) {
    auto imm32 = [&] {
        Bytes bytes(4);
        if (random_.Chance(40)) {  // an immediate that reads as x87, FWAIT
            const auto& [escape, modrm] = random_.Pick(RegisterForms());
            bytes = {escape, modrm, kFWait, random_.Byte()};
        } else {
            for (auto& byte : bytes) byte = random_.Byte();
        }
        return bytes;
    };
    auto with = [](std::initializer_list<std::uint8_t> opcode, const Bytes& tail) {
        Bytes bytes(opcode);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    switch (random_.Below(9)) {
        case 0:
            Insn({0x8B, 0x44, 0x24, static_cast<std::uint8_t>(4 * random_.Between(1, 4))});
            break;
        case 1:
            Insn({0x31, 0xC0});
            Insn({0x40});
            break;
        case 2:
            Insn(with({0xB8}, imm32()));  // MOV EAX,imm32
            break;
        case 3:
            Insn(with({0x05}, imm32()));  // ADD EAX,imm32
            break;
        case 4:
            Insn(with({0x8D, 0x81}, imm32()));  // LEA EAX,[ECX+disp32]
            break;
        case 5:
            Insn({0xDD, 0xD8});  // FSTP ST(0); SETNP AL: D8 0F reads FMUL [EDI]
            Insn({0x0F, 0x9B, 0xC0});
            break;
        case 6:
            InsnImport({0xFF, 0x15}, tick_count_);  // an import that returns
            break;
        case 7:
            if (frame) {
                Insn(with({0xC7, 0x45, 0xF8}, imm32()));  // MOV [EBP-8],imm32
            } else {
                Insn({0x53});
                Insn({0x5B});
            }
            break;
        default:
            Insn({0x85, 0xC0});
            break;
    }
}

void Generator::Step(Reach reach, bool frame, std::vector<Constants>& trailing) {
    if (random_.Chance(65)) {
        X87Step(reach, frame, trailing);
    } else {
        IntegerStep(frame);
    }
}

void Generator::EmitFunction(Function& function) {
    if (function.at_9b) EmitPadding(0x100, kFWait);
    Mark(Where::kText, Region::kCode);
    Bind(function.label);
    std::vector<Constants> trailing;
    const bool frame = random_.Chance(50);
    if (frame) {
        Insn({0x55});
        Insn({0x8B, 0xEC});
    }
    for (int i = random_.Between(1, 8); i > 0; --i) Step(function.reach, frame, trailing);
    for (const int callee : function.callees) {
        InsnRelative({0xE8}, functions_[callee].label);
        if (random_.Chance(50)) Step(function.reach, frame, trailing);
    }
    if (function.exit_branch) {
        // TEST EAX,EAX; JNS ok; PUSH 1; CALL [ExitProcess or ExitThread]; data; ok:
        const int ok = program_.NewLabel();
        Insn({0x85, 0xC0});
        InsnRelative({0x0F, 0x89}, ok);
        Insn({0x6A, 0x01});
        InsnImport({0xFF, 0x15}, random_.Chance(70) ? exit_process_ : exit_thread_);
        EmitDataBlock(Region::kAfterNoReturn);
        Mark(Where::kText, Region::kCode);
        Bind(ok);
        Step(function.reach, frame, trailing);
    }
    if (function.calls_die) {
        const int ok = program_.NewLabel();
        Insn({0x85, 0xC0});
        InsnRelative({0x0F, 0x85}, ok);
        InsnRelative({0xE8}, functions_[die_].label);
        EmitDataBlock(Region::kAfterNoReturn);
        Mark(Where::kText, Region::kCode);
        Bind(ok);
        Step(function.reach, frame, trailing);
    }
    if (function.inline_string) {
        // What follows the string runs only after the callee's jump back.
        InsnRelative({0xE8}, functions_[skip_string_].label);
        Mark(Where::kText, Region::kInlineString);
        program_.Put(Where::kText, MakeString());
        Mark(Where::kText, Region::kCode);
        for (int i = random_.Between(0, 2); i > 0; --i) IntegerStep(frame);
    }
    if (frame) Insn({0x5D});
    if (function.tail >= 0) {
        InsnRelative({0xE9}, functions_[function.tail].label);
    } else if (random_.Chance(80)) {
        Insn({0xC3});
    } else {
        Insn({0xC2, static_cast<std::uint8_t>(4 * random_.Between(1, 4)), 0x00});
    }
    for (const Constants& block : trailing) EmitConstants(block);
}

void Generator::EmitJumpFunction(int index) {
    Function& function = functions_[index];
    Mark(Where::kText, Region::kCode);
    Bind(function.label);
    std::vector<Constants> trailing;
    const int cases = random_.Between(2, 7);
    const int table = program_.NewLabel();
    const int otherwise = program_.NewLabel();
    Insn({0x8B, 0x44, 0x24, 0x04});  // MOV EAX,[ESP+4]
    if (random_.Chance(50)) X87Step(Reach::kDirect, false, trailing);
    const auto last = static_cast<std::uint8_t>(cases - 1);
    switch (random_.Below(4)) {
        case 0:  // CMP EAX,N-1; JA
            Insn({0x83, 0xF8, last});
            InsnRelative({0x0F, 0x87}, otherwise);
            break;
        case 1:  // CMP EAX,N; JAE
            Insn({0x83, 0xF8, static_cast<std::uint8_t>(cases)});
            InsnRelative({0x0F, 0x83}, otherwise);
            break;
        case 2:  // SUB EAX,k; CMP EAX,N-1; JA
            Insn({0x83, 0xE8, static_cast<std::uint8_t>(random_.Between(1, 9))});
            Insn({0x83, 0xF8, last});
            InsnRelative({0x0F, 0x87}, otherwise);
            break;
        default:  // MOVZX EAX,AL; CMP EAX,N-1; JA
            Insn({0x0F, 0xB6, 0xC0});
            Insn({0x83, 0xF8, last});
            InsnRelative({0x0F, 0x87}, otherwise);
            break;
    }
    InsnAbsolute({0xFF, 0x24, 0x85}, table);  // JMP [table+EAX*4]
    std::vector<int> case_labels;
    for (int i = 0; i < cases; ++i) {
        case_labels.push_back(program_.NewLabel());
        Bind(case_labels.back());
        for (int k = random_.Between(1, 3); k > 0; --k) X87Step(Reach::kJumpTable, false, trailing);
        Insn({0xC3});
    }
    Bind(otherwise);
    if (random_.Chance(50)) X87Step(Reach::kDirect, false, trailing);
    Insn({0xC3});

    // The jump table, often right after the code, sometimes followed by a
    // table of string pointers.
    auto emit_table = [this, table, case_labels] {
        EmitPadding(4);
        Mark(Where::kText, Region::kJumpTable);
        Bind(table);
        for (const int label : case_labels) program_.Absolute(Where::kText, label);
        if (random_.Chance(60)) {
            std::vector<int> strings(random_.Between(2, 6));
            for (auto& label : strings) label = program_.NewLabel();
            EmitStringPointers(strings);
        }
    };
    if (random_.Chance(70)) {
        emit_table();
    } else {
        pieces_.push_back(emit_table);
    }
    for (const Constants& block : trailing) EmitConstants(block);
}

// double dispatch(object *self, int slot): calls the method through the VMT.
void Generator::EmitDispatcher() {
    Mark(Where::kText, Region::kCode);
    Bind(functions_[dispatcher_].label);
    Insn({0x8B, 0x4C, 0x24, 0x08});  // MOV ECX,[ESP+8]
    Insn({0x8B, 0x44, 0x24, 0x04});  // MOV EAX,[ESP+4]
    Insn({0x50});                    // PUSH EAX
    Insn({0x8B, 0x00});              // MOV EAX,[EAX]
    Insn({0xFF, 0x14, 0x88});        // CALL [EAX+ECX*4]
    Insn({0x83, 0xC4, 0x04});        // ADD ESP,4
    Insn({0xC3});
}

// Never returns: ExitProcess(3).
void Generator::EmitDie() {
    Mark(Where::kText, Region::kCode);
    Bind(functions_[die_].label);
    Insn({0x6A, 0x03});
    InsnImport({0xFF, 0x15}, exit_process_);
    if (random_.Chance(50)) EmitDataBlock(Region::kAfterNoReturn);
}

// Takes its return address off the stack (an inline string), steps over the
// string and jumps back after it.
void Generator::EmitSkipString() {
    Mark(Where::kText, Region::kCode);
    Bind(functions_[skip_string_].label);
    Insn({0x58});                    // POP EAX
    Insn({0x89, 0xC2});              // MOV EDX,EAX
    Insn({0x42});                    // next: INC EDX
    Insn({0x80, 0x7A, 0xFF, 0x00});  // CMP BYTE [EDX-1],0
    Insn({0x75, 0xF9});              // JNE next
    Insn({0xFF, 0xE2});              // JMP EDX
}

void Generator::EmitEntry() {
    Mark(Where::kText, Region::kCode);
    Bind(functions_[entry_].label);
    std::vector<Constants> trailing;
    Insn({0x55});
    Insn({0x8B, 0xEC});
    std::vector<bool> called(functions_.size(), false);
    for (const Function& function : functions_) {
        for (const int callee : function.callees) called[callee] = true;
        if (function.tail >= 0) called[function.tail] = true;
    }
    std::vector<std::function<void()>> calls;
    for (const int index : direct_) {
        if (!called[index])
            calls.push_back([this, index] { InsnRelative({0xE8}, functions_[index].label); });
    }
    for (const int index : jump_) {
        calls.push_back([this, index] {
            Insn({0x6A, static_cast<std::uint8_t>(random_.Between(0, 9))});
            InsnRelative({0xE8}, functions_[index].label);
            Insn({0x83, 0xC4, 0x04});
        });
    }
    for (const Vmt& vmt : vmts_) {
        for (std::size_t slot = 0; slot < vmt.methods.size(); ++slot) {
            const int object = vmt.object;
            calls.push_back([this, object, slot] {
                Insn({0x6A, static_cast<std::uint8_t>(slot)});
                InsnAbsolute({0x68}, object);  // PUSH object
                InsnRelative({0xE8}, functions_[dispatcher_].label);
                Insn({0x83, 0xC4, 0x08});
            });
        }
    }
    for (const int slot : pointer_slots_) {
        calls.push_back([this, slot] { InsnAbsolute({0xFF, 0x15}, slot); });  // CALL [pointer]
    }
    for (std::size_t i = calls.size(); i > 1; --i) std::swap(calls[i - 1], calls[random_.Below(i)]);
    for (const auto& call : calls) {
        call();
        if (random_.Chance(30)) Step(Reach::kDirect, true, trailing);
    }
    Insn({0x6A, 0x00});
    InsnImport({0xFF, 0x15}, exit_process_);
    EmitDataBlock(Region::kAfterNoReturn);
    for (const Constants& block : trailing) EmitConstants(block);
}

void Generator::EmitVmt(Vmt& vmt) {
    const Where where = vmt.where;
    if (where == Where::kText) {
        EmitPadding(4);
    } else {
        while (program_.Size(where) % 4 != 0) program_.Put(where, {0});
    }
    Mark(where, Region::kVmt);
    // A header dword; planted, its last two bytes D? 05 and method 0's address
    // read FLD/FADD.. [address], and method 1's address ends in 9B.
    const std::uint16_t low = static_cast<std::uint16_t>(random_.Below(0x10000));
    const std::uint8_t escape =
        vmt.plant ? static_cast<std::uint8_t>(random_.Chance(50) ? 0xDD : 0xD9) : random_.Byte();
    Bytes header = fixture::LittleEndian(low, 2);
    header.push_back(escape);
    header.push_back(vmt.plant ? std::uint8_t{0x05} : std::uint8_t{0x00});
    program_.Put(where, header);
    program_.Bind(vmt.label, where);
    for (const int method : vmt.methods) program_.Absolute(where, functions_[method].label);
    if (where == Where::kData) Mark(where, Region::kDataSection);
}

void Generator::Plan() {
    auto add = [this](Reach reach) {
        functions_.push_back(Function{});
        functions_.back().label = program_.NewLabel();
        functions_.back().reach = reach;
        return static_cast<int>(functions_.size()) - 1;
    };
    entry_ = add(Reach::kDirect);
    if (random_.Chance(50)) die_ = add(Reach::kDirect);
    if (random_.Chance(40)) skip_string_ = add(Reach::kDirect);

    for (int i = random_.Between(2, 7); i > 0; --i) direct_.push_back(add(Reach::kDirect));
    for (std::size_t i = 1; i < direct_.size(); ++i) {
        Function& caller = functions_[direct_[random_.Below(i)]];
        if (random_.Chance(25)) {
            caller.callees.push_back(direct_[i]);
        } else if (random_.Chance(20) && caller.tail < 0 && !caller.inline_string) {
            caller.tail = direct_[i];
        }
    }
    for (const int index : direct_) {
        Function& function = functions_[index];
        function.exit_branch = random_.Chance(25);
        function.calls_die = die_ >= 0 && random_.Chance(30);
        function.inline_string = skip_string_ >= 0 && function.tail < 0 && random_.Chance(15);
    }
    for (int i = random_.Between(0, 2); i > 0; --i) jump_.push_back(add(Reach::kDirect));

    const int classes = random_.Between(0, 3);
    if (classes > 0) dispatcher_ = add(Reach::kDirect);
    for (int c = 0; c < classes; ++c) {
        Vmt vmt;
        vmt.label = program_.NewLabel();
        vmt.where = random_.Chance(50) ? Where::kText : Where::kData;
        for (int m = random_.Between(1, 4); m > 0; --m) vmt.methods.push_back(add(Reach::kVmt));
        vmt.plant = vmt.methods.size() >= 2 && random_.Chance(60);
        if (vmt.plant) functions_[vmt.methods[1]].at_9b = true;
        vmts_.push_back(vmt);
    }
    for (int i = random_.Between(0, 2); i > 0; --i) pointer_.push_back(add(Reach::kPointer));
}

// ------------------------------------------------------------------ Delphi
//
// What Delphi writes into a program's code section, after everything else,
// so that the rest of the layout stays as its seed made it: TObject and
// classes derived from it, the unit initialisation table, and a procedure
// with try blocks; the entry point becomes Delphi's start-up, which hands
// the table on and ends with a jump to the program's own entry. The real
// FWAITs of the functions only these reach are the "Delphi structure" ones;
// each structure has a near miss beside it whose methods are data.
// Offsets: the VMT of Delphi 2009 and later (System.pas, vmtSelfPtr = -88).

namespace delphi {
constexpr int kHeaderFields = 7;  // interface, auto, init, type info, field, method, dynamic
constexpr int kStandardMethods = 11;
}  // namespace delphi

Bytes ShortStringBytes(const std::string& text) {
    Bytes bytes(1 + text.size());
    bytes[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

std::string Generator::ClassName() {
    std::string name = "T";
    for (int i = random_.Between(3, 12); i > 0; --i)
        name.push_back(static_cast<char>(random_.Between('a', 'z')));
    return name;
}

int Generator::EmitReturn() {
    EmitPadding(4);
    Mark(Where::kText, Region::kCode);
    const int label = program_.NewLabel();
    Bind(label);
    Insn({0xC3});
    return label;
}

int Generator::EmitDelphiFunction(bool aligned) {
    functions_.push_back(Function{});
    const auto index = functions_.size() - 1;
    functions_[index].label = program_.NewLabel();
    functions_[index].reach = Reach::kDelphi;
    if (aligned) EmitPadding(4);
    EmitFunction(functions_[index]);
    return functions_[index].label;
}

// Data a near miss points at as if it were code: a string with x87 look-
// alikes and 9B bytes in it.
int Generator::EmitLookalikes() {
    EmitPadding(4);
    Mark(Where::kText, Region::kString);
    const int label = program_.NewLabel();
    Bind(label);
    Bytes text = MakeString();
    const Bytes plant = X87Lookalike(random_, false);
    text.insert(text.begin(), plant.begin(), plant.end());
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(plant.size()), kFWait);
    program_.Put(Where::kText, text);
    return label;
}

void Generator::EmitDelphiVmt(int vmt, int parent, const std::vector<int>& methods,
                              int method_table, int standard_method, Miss miss) {
    EmitPadding(4);
    Mark(Where::kText, Region::kVmt);
    const int name = program_.NewLabel();
    program_.Absolute(Where::kText, vmt, miss == Miss::kSkewedSelf ? 4 : 0);
    for (int field = 0; field < delphi::kHeaderFields; ++field) {
        if (field == 5 && method_table >= 0) {
            program_.Absolute(Where::kText, method_table);
        } else {
            program_.Put(Where::kText, {0, 0, 0, 0});
        }
    }
    program_.Absolute(Where::kText, name);
    program_.Put(Where::kText, fixture::LittleEndian(4 * random_.Between(2, 64), 4));
    if (parent < 0) {
        program_.Put(Where::kText, {0, 0, 0, 0});
    } else {
        program_.Absolute(Where::kText, parent, miss == Miss::kLostParent ? -84 : -88);
    }
    for (int slot = 0; slot < delphi::kStandardMethods; ++slot)
        program_.Absolute(Where::kText, standard_method);
    program_.Bind(vmt, Where::kText);
    for (const int method : methods) program_.Absolute(Where::kText, method);
    program_.Put(Where::kText, {0, 0, 0, 0});
    Mark(Where::kText, Region::kDelphiTable);
    program_.Bind(name, Where::kText);
    std::string text = parent < 0 ? std::string("TObject") : ClassName();
    if (miss == Miss::kNoName) text[1] = '\x01';
    program_.Put(Where::kText, ShortStringBytes(text));
}

// A published method table of one entry (and no extended entries).
int Generator::EmitMethodTable(int function) {
    EmitPadding(4);
    Mark(Where::kText, Region::kDelphiTable);
    const int label = program_.NewLabel();
    Bind(label);
    const std::string name = ClassName().substr(1) + "Click";
    program_.Put(Where::kText, fixture::LittleEndian(1, 2));
    program_.Put(Where::kText,
                 fixture::LittleEndian(static_cast<std::uint32_t>(7 + name.size()), 2));
    program_.Absolute(Where::kText, function);
    program_.Put(Where::kText, ShortStringBytes(name));
    program_.Put(Where::kText, fixture::LittleEndian(0, 2));
    return label;
}

// Count, a pointer to the units' procedure pairs, the pairs; a near miss
// counts far more units than the section holds.
int Generator::EmitInitTable(const std::vector<int>& procedures, bool near_miss) {
    EmitPadding(4);
    Mark(Where::kText, Region::kDelphiTable);
    const int label = program_.NewLabel();
    const int units = program_.NewLabel();
    Bind(label);
    const auto count = static_cast<std::uint32_t>((procedures.size() + 1) / 2);
    program_.Put(Where::kText, fixture::LittleEndian(near_miss ? 0x00FFFFF0 : count, 4));
    program_.Absolute(Where::kText, units);
    Bind(units);
    for (const int procedure : procedures) program_.Absolute(Where::kText, procedure);
    if (procedures.size() % 2 != 0) program_.Put(Where::kText, {0, 0, 0, 0});
    return label;
}

// A procedure with try blocks: frames whose handler stubs jump to the run-
// time library's handler and have an except block after them, a frame
// whose stub has a class table after it, and the end of a try ... finally
// block that pushes the code its RET returns to. Returns the procedure; the
// class the table names is `class_vmt`'s.
int Generator::EmitExceptionFrames(int& class_vmt) {
    const int any_handler = EmitReturn();
    const int on_handler = EmitReturn();
    std::vector<int> stubs;
    auto stub_with = [&](int handler, const std::function<void()>& tail) {
        EmitPadding(4);
        Mark(Where::kText, Region::kCode);
        const int stub = program_.NewLabel();
        Bind(stub);
        InsnRelative({0xE9}, handler);
        tail();
        stubs.push_back(stub);
    };
    for (int k = 0; k < 2; ++k) stub_with(any_handler, [this] { EmitDelphiFunction(false); });
    const bool near_miss = random_.Chance(50);
    const int handler = near_miss ? EmitLookalikes() : EmitDelphiFunction();
    stub_with(on_handler, [&] {
        Mark(Where::kText, Region::kDelphiTable);
        program_.Put(Where::kText, fixture::LittleEndian(1, 4));
        if (near_miss) {
            program_.Absolute(Where::kText, class_vmt, -84);  // no class's self pointer
        } else {
            program_.Absolute(Where::kText, class_vmt, -88);
        }
        program_.Absolute(Where::kText, handler);
    });
    const int after = EmitDelphiFunction();
    EmitPadding(4);
    Mark(Where::kText, Region::kCode);
    const int procedure = program_.NewLabel();
    Bind(procedure);
    for (const int stub : stubs) {
        Insn({0x33, 0xC0});          // XOR EAX,EAX
        Insn({0x55});                // PUSH EBP
        InsnAbsolute({0x68}, stub);  // PUSH stub
        Insn({0x64, 0xFF, 0x30});    // PUSH FS:[EAX]
        Insn({0x64, 0x89, 0x20});    // MOV FS:[EAX],ESP
    }
    for (std::size_t k = 0; k < stubs.size(); ++k) {
        Insn({0x33, 0xC0});        // XOR EAX,EAX
        Insn({0x5A});              // POP EDX
        Insn({0x59});              // POP ECX
        Insn({0x59});              // POP ECX
        Insn({0x64, 0x89, 0x10});  // MOV FS:[EAX],EDX
    }
    InsnAbsolute({0x68}, after);  // PUSH after; the finally block; RET
    Insn({0xC3});
    return procedure;
}

void Generator::EmitDelphi() {
    const int standard_method = EmitReturn();
    // TObject, then classes derived from it with virtual methods, one with
    // a published method; and the near misses, derived the same way.
    const int tobject = program_.NewLabel();
    EmitDelphiVmt(tobject, -1, {}, -1, standard_method, Miss::kNone);
    for (int c = random_.Between(1, 3); c > 0; --c) {
        std::vector<int> methods;
        for (int m = random_.Between(1, 3); m > 0; --m) methods.push_back(EmitDelphiFunction());
        const int table = random_.Chance(50) ? EmitMethodTable(EmitDelphiFunction()) : -1;
        EmitDelphiVmt(program_.NewLabel(), tobject, methods, table, standard_method, Miss::kNone);
    }
    for (const Miss miss : {Miss::kSkewedSelf, Miss::kNoName, Miss::kLostParent}) {
        if (!random_.Chance(50)) continue;
        std::vector<int> methods;
        for (int m = random_.Between(1, 3); m > 0; --m) methods.push_back(EmitLookalikes());
        EmitDelphiVmt(program_.NewLabel(), tobject, methods, -1, standard_method, miss);
    }
    int class_vmt = tobject;
    const int frames = random_.Chance(60) ? EmitExceptionFrames(class_vmt) : -1;
    // The units' initialisation and finalisation procedures, or a near miss
    // whose "procedures" are data.
    const bool near_miss = random_.Chance(30);
    std::vector<int> procedures;
    for (int p = random_.Between(1, 4); p > 0; --p)
        procedures.push_back(near_miss ? EmitLookalikes() : EmitDelphiFunction());
    const int init_table = EmitInitTable(procedures, near_miss);

    // Start-up: MOV EAX,table; CALL start-up code; the procedure with try
    // blocks; then the program's own entry.
    EmitPadding(4);
    Mark(Where::kText, Region::kCode);
    delphi_entry_ = program_.NewLabel();
    Bind(delphi_entry_);
    Insn({0x55});
    Insn({0x8B, 0xEC});
    InsnAbsolute({0xB8}, init_table);
    InsnRelative({0xE8}, standard_method);
    if (frames >= 0) InsnRelative({0xE8}, frames);
    Insn({0x5D});
    InsnRelative({0xE9}, functions_[entry_].label);
    // Constants the new functions keep apart.
    while (!standalone_constants_.empty()) {
        EmitPadding(4);
        EmitConstants(standalone_constants_.back());
        standalone_constants_.pop_back();
    }
    EmitPadding(16);
}

// Where the two sections land in the file and in memory.
struct Places {
    std::uint32_t data_file, data_rva, data_virtual, data_raw;
    std::uint32_t text_file, text_rva, text_virtual, text_raw;
};

// The headers and the import table, which the code calls through.
Bytes Generator::ImportTables(fixture::Layout& tables) {
    fixture::PEBuilder builder;
    builder.Import(
        {"KERNEL32.dll", {{"ExitProcess", 0x100}, {"ExitThread", 0x101}, {"GetTickCount", 0x200}}});
    builder.Section(0, 0, 0);
    Bytes file = builder.Build(&tables);
    const ByteReader reader(file);
    const std::uint32_t descriptor = tables.import_directory_rva - fixture::kDelta;
    const std::uint32_t thunks = reader.DWord(descriptor + 16);
    exit_process_ = kImageBase + thunks;
    exit_thread_ = kImageBase + thunks + 4;
    tick_count_ = kImageBase + thunks + 8;
    return file;
}

// .data: the objects with their VMT pointers, the function pointers, and the
// VMTs that live there.
void Generator::EmitData() {
    for (Vmt& vmt : vmts_) {
        vmt.object = program_.NewLabel();
        program_.Bind(vmt.object, Where::kData);
        program_.Absolute(Where::kData, vmt.label);
        program_.Put(Where::kData, MakeFloats().bytes);
    }
    for (const int index : pointer_) {
        pointer_slots_.push_back(program_.NewLabel());
        program_.Bind(pointer_slots_.back(), Where::kData);
        program_.Absolute(Where::kData, functions_[index].label);
    }
    for (Vmt& vmt : vmts_) {
        if (vmt.where == Where::kData) EmitVmt(vmt);
    }
}

// .text: every function and data block, in random order, with padding.
void Generator::EmitText() {
    pieces_.push_back([this] { EmitEntry(); });
    if (die_ >= 0) pieces_.push_back([this] { EmitDie(); });
    if (skip_string_ >= 0) pieces_.push_back([this] { EmitSkipString(); });
    if (dispatcher_ >= 0) pieces_.push_back([this] { EmitDispatcher(); });
    for (std::size_t i = 0; i < functions_.size(); ++i) {
        const auto index = static_cast<int>(i);
        if (index == entry_ || index == die_ || index == skip_string_ || index == dispatcher_)
            continue;
        if (std::find(jump_.begin(), jump_.end(), index) != jump_.end()) {
            pieces_.push_back([this, index] { EmitJumpFunction(index); });
        } else {
            pieces_.push_back([this, index] { EmitFunction(functions_[index]); });
        }
    }
    for (Vmt& vmt : vmts_) {
        if (vmt.where == Where::kText) pieces_.push_back([this, &vmt] { EmitVmt(vmt); });
    }
    for (int i = random_.Between(1, 8); i > 0; --i) {
        switch (random_.Below(4)) {
            case 0:
                pieces_.push_back([this] { EmitDataBlock(Region::kString); });
                break;
            case 1:
                pieces_.push_back([this] {
                    std::vector<int> strings(random_.Between(1, 5));
                    for (auto& label : strings) label = program_.NewLabel();
                    EmitStringPointers(strings);
                });
                break;
            case 2:
                pieces_.push_back([this] {
                    Mark(Where::kText, Region::kRecord);
                    program_.Put(Where::kText, MakeRecord().bytes);
                });
                break;
            default:
                pieces_.push_back([this] { EmitPadding(1); });
                break;
        }
    }
    // Pieces may add pieces (a jump table placed apart, constants).
    for (std::size_t done = 0; done < pieces_.size() || !standalone_constants_.empty();) {
        if (done == pieces_.size()) {
            Constants block = std::move(standalone_constants_.back());
            standalone_constants_.pop_back();
            pieces_.push_back([this, block] { EmitConstants(block); });
        }
        const std::size_t pick = done + random_.Below(pieces_.size() - done);
        std::swap(pieces_[done], pieces_[pick]);
        const auto piece = pieces_[done++];
        if (random_.Chance(60)) EmitPadding(random_.Chance(50) ? 16 : 4);
        piece();
    }
    EmitPadding(16);
}

// .data follows the import table in the first section, .text is the second.
Places Generator::Place(const fixture::Layout& tables) {
    Places at;
    at.data_file = AlignUp(tables.end_of_data, 16);
    at.data_rva = at.data_file + fixture::kDelta;
    at.data_virtual = at.data_file + program_.Size(Where::kData) - fixture::kDataRaw;
    at.data_raw = AlignUp(at.data_virtual, kFileAlignment);
    at.text_file = fixture::kDataRaw + at.data_raw;
    at.text_rva = AlignUp(fixture::kDataRva + at.data_virtual, kSectionAlignment);
    at.text_virtual = program_.Size(Where::kText);
    at.text_raw = AlignUp(at.text_virtual, kFileAlignment);
    return at;
}

void Generator::WriteHeaders(Bytes& file, const Places& at) {
    using fixture::kOptionalHeaderOffset;
    using fixture::kSectionTableOffset;
    fixture::Put16(file, fixture::kFileHeaderOffset + 18,
                   0x0103);  // executable, 32-bit, no relocations
    fixture::Put32(file, kOptionalHeaderOffset + 4, at.text_raw);  // SizeOfCode
    fixture::Put32(file, kOptionalHeaderOffset + 16,
                   at.text_rva + program_.OffsetOf(delphi_entry_ >= 0 ? delphi_entry_
                                                                      : functions_[entry_].label));
    fixture::Put32(file, kOptionalHeaderOffset + 20, at.text_rva);  // BaseOfCode
    fixture::Put32(file, kOptionalHeaderOffset + 24, fixture::kDataRva);
    fixture::Put32(file, kOptionalHeaderOffset + 28, kImageBase);
    fixture::Put32(file, kOptionalHeaderOffset + 32, kSectionAlignment);
    fixture::Put32(file, kOptionalHeaderOffset + 36, kFileAlignment);
    fixture::Put16(file, kOptionalHeaderOffset + 40, 4);  // operating system and subsystem 4.0
    fixture::Put16(file, kOptionalHeaderOffset + 48, 4);
    fixture::Put32(file, kOptionalHeaderOffset + 56,
                   AlignUp(at.text_rva + at.text_virtual, kSectionAlignment));
    fixture::Put32(file, kOptionalHeaderOffset + 60, kHeadersSize);
    fixture::Put32(file, kOptionalHeaderOffset + 108, 2 * 20);  // the import descriptors' size
    fixture::Put16(file, kOptionalHeaderOffset + 68, 3);        // console
    fixture::Put16(file, kOptionalHeaderOffset + 70, 0);        // no ASLR
    fixture::Put32(file, kSectionTableOffset + 8, at.data_virtual);
    fixture::Put32(file, kSectionTableOffset + 16, at.data_raw);
    fixture::Put32(file, kSectionTableOffset + 36, 0xC0000040);  // initialised data, read, write
    fixture::PutText(file, kSectionTableOffset + 40, ".text");
    fixture::Put32(file, kSectionTableOffset + 48, at.text_virtual);
    fixture::Put32(file, kSectionTableOffset + 52, at.text_rva);
    fixture::Put32(file, kSectionTableOffset + 56, at.text_raw);
    fixture::Put32(file, kSectionTableOffset + 60, at.text_file);
    fixture::Put32(file, kSectionTableOffset + 76, 0x60000020);  // code, execute, read
}

// The truth, in file offsets.
void Generator::Describe(Layout& layout, const Places& at) const {
    for (const auto& [offset, reach] : real_) layout.real.push_back({at.text_file + offset, reach});
    for (const auto& [offset, length] : instructions_)
        layout.instructions.emplace_back(at.text_file + offset, length);
    layout.areas.push_back({0, kHeadersSize, Region::kHeaders});
    layout.areas.push_back({kHeadersSize, at.data_file, Region::kDataSection});
    auto add_marks = [&](const std::vector<std::pair<std::uint32_t, Region>>& marks,
                         std::uint32_t base, std::uint32_t end, Region first) {
        std::uint32_t from = 0;
        Region region = first;
        for (const auto& [offset, next] : marks) {
            if (offset > from) layout.areas.push_back({base + from, base + offset, region});
            from = std::max(from, offset);
            region = next;
        }
        if (base + from < end) layout.areas.push_back({base + from, end, region});
    };
    add_marks(data_marks_, at.data_file, at.text_file, Region::kDataSection);
    add_marks(text_marks_, at.text_file, at.text_file + at.text_raw, Region::kCode);
}

Layout Generator::Run() {
    fixture::Layout tables;
    Bytes file = ImportTables(tables);
    Plan();
    EmitData();
    EmitText();
    if (random_.Chance(50)) EmitDelphi();

    const Places at = Place(tables);
    program_.Resolve(kImageBase + at.text_rva, kImageBase + at.data_rva);
    file.resize(at.data_file, 0);
    const Bytes& data = program_.Of(Where::kData);
    file.insert(file.end(), data.begin(), data.end());
    file.resize(at.text_file, 0);
    const Bytes& text = program_.Of(Where::kText);
    file.insert(file.end(), text.begin(), text.end());
    file.resize(at.text_file + at.text_raw, 0xCC);
    WriteHeaders(file, at);

    Layout layout;
    layout.image = std::move(file);
    Describe(layout, at);
    return layout;
}

}  // namespace

const char* ReachName(Reach reach) {
    switch (reach) {
        case Reach::kDirect:
            return "direct";
        case Reach::kJumpTable:
            return "jump table";
        case Reach::kVmt:
            return "VMT";
        case Reach::kPointer:
            return "pointer only";
        case Reach::kDelphi:
            return "Delphi structure";
    }
    return "?";
}

const char* RegionName(Region region) {
    static constexpr const char* kNames[kRegionCount] = {
        "headers",         "code",       "string",  "double/extended",
        "string pointers", "record",     "padding", "after no-return call",
        "inline string",   "jump table", "VMT",     "data section",
        "Delphi table"};
    return kNames[static_cast<int>(region)];
}

Region Layout::RegionAt(std::int64_t offset) const {
    const auto after =
        std::upper_bound(areas.begin(), areas.end(), offset,
                         [](std::int64_t value, const Area& area) { return value < area.begin; });
    if (after == areas.begin()) return Region::kHeaders;
    const Area& area = *(after - 1);
    return offset < area.end ? area.region : Region::kPadding;
}

Layout GenerateLayout(std::uint64_t seed) {
    return Generator(seed).Run();
}

}  // namespace tarvix::layouts
