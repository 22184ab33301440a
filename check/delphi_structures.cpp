#include "delphi_structures.h"

#include <algorithm>
#include <string_view>

namespace tarvix::check {
namespace {

// A class's VMT, as offsets from the address that a class reference holds:
// the vmtSelfPtr ... vmtDestroy constants of Delphi's System unit
// (System.pas; listed for Delphi 2009 and later in Embarcadero's DocWiki,
// "Internal Data Formats (Delphi)", and in the System unit's interface).
// Delphi 2009 put Equals, GetHashCode and ToString before the other standard
// virtual methods, moving the header 12 bytes down; C++Builder's classes
// derived from TObject use the layout of the Delphi of their release.
struct VmtLayout {
    int self_pointer;     // the VMT's own address
    int interface_table;  // TInterfaceTable
    int auto_table;
    int init_table;
    int type_info;  // PTypeInfo of the class
    int field_table;
    int method_table;   // published methods (TVmtMethodTable)
    int dynamic_table;  // dynamic and message methods
    int class_name;     // PShortString
    int instance_size;
    int parent;                 // a pointer to the parent's class reference (its self pointer)
    int first_standard_method;  // the standard virtual methods run to -4 (Destroy)
};
constexpr VmtLayout kVmtLayouts[] = {
    // Delphi 2009 and later
    {-88, -84, -80, -76, -72, -68, -64, -60, -56, -52, -48, -44},
    // Delphi 3 to 2007
    {-76, -72, -68, -64, -60, -56, -52, -48, -44, -40, -36, -32},
};
// The header pointers that name other structures of the class.
constexpr int VmtLayout::*kVmtTablePointers[] = {
    &VmtLayout::interface_table, &VmtLayout::auto_table,  &VmtLayout::init_table,
    &VmtLayout::type_info,       &VmtLayout::field_table, &VmtLayout::method_table,
    &VmtLayout::dynamic_table,   &VmtLayout::class_name,
};

// The largest instance a class declares, and the longest parent chain.
constexpr std::uint32_t kLargestInstance = 1u << 24;
constexpr int kDeepestClassTree = 128;
// TVmtMethodTable (System.TypInfo): Count: Word, then Count entries
// TVmtMethodEntry = (Len: Word; CodeAddress: Pointer; Name: ShortString;
// optional tail up to Len); from Delphi 2010 ExCount: Word and ExCount
// TVmtMethodExEntry = (Entry: PVmtMethodEntry; Flags: Word; VirtualIndex:
// Smallint). (Embarcadero DocWiki, System.TypInfo.TVmtMethodEntry and
// TVmtMethodExEntry.)
constexpr std::uint32_t kMethodEntryHeader = 6;  // Len and CodeAddress
constexpr std::uint32_t kMethodExEntrySize = 8;
constexpr std::uint32_t kMostMethods = 4096;
// The dynamic method table: Count: Word, Count Smallint indexes, Count
// code addresses (System.pas, GetDynaMethod).
constexpr std::uint32_t kMostDynamicMethods = 4096;
// TInterfaceTable = (EntryCount: Integer; Entries: array of TInterfaceEntry)
// with TInterfaceEntry = (IID: TGUID; VTable: Pointer; IOffset: Integer;
// ImplGetter: NativeUInt) (System.pas; DocWiki System.TInterfaceEntry).
constexpr std::uint32_t kInterfaceEntrySize = 28;
constexpr std::uint32_t kInterfaceEntryVTable = 16;
constexpr std::uint32_t kInterfaceEntryOffset = 20;
constexpr std::uint32_t kInterfaceEntryGetter = 24;
constexpr std::uint32_t kMostInterfaces = 1024;
constexpr std::uint32_t kMostInterfaceMethods = 4096;
// A getter that is a field offset ($FF) or a virtual method's slot ($FE)
// keeps that mark in its top byte (TypInfo.pas, GetOrdProp).
constexpr std::uint32_t kFieldOrSlotMark = 0xFE000000;
// TTypeInfo = (Kind: TTypeKind; Name: ShortString; TTypeData); for a class
// TTypeData = (ClassType: TClass; ParentInfo: PPTypeInfo; PropCount: Smallint;
// UnitName: ShortString; PropData: TPropData), TPropData = (PropCount: Word;
// PropList: PropCount TPropInfo), TPropInfo = (PropType: PPTypeInfo; GetProc,
// SetProc, StoredProc: Pointer; Index, Default: Integer; NameIndex: Smallint;
// Name: ShortString). (System.TypInfo; DocWiki System.TypInfo.TPropInfo.)
constexpr std::uint8_t kTypeKindClass = 7;
constexpr std::uint32_t kPropInfoAccessors[] = {4, 8, 12};  // GetProc, SetProc, StoredProc
constexpr std::uint32_t kPropInfoName = 26;
constexpr std::uint32_t kMostProperties = 4096;
// PackageInfoTable = (UnitCount: Integer; UnitInfo: PUnitEntryTable; ...) with
// PackageUnitEntry = (Init, FInit: Pointer): the table the entry point hands
// to the start-up code (DocWiki System.PackageInfoTable).
constexpr std::uint32_t kMostUnits = 65535;
constexpr int kEntryInstructionsRead = 64;
// The class table after a handler stub of try ... except on E: ...:
// Count: Integer, then Count pairs (class: a pointer to the class
// reference, or 0 for any; handler code) (System.pas, _HandleOnException).
constexpr std::uint32_t kHandlerStubLength = 5;  // JMP rel32
constexpr std::uint32_t kMostExceptClauses = 255;
// A tail is taken for code only when it is the same behind several stubs.
constexpr int kFewestStubsForCode = 2;

// Class names: identifiers, unit-qualified and generic ones
// ("System.Generics.Collections.TList<System.Integer>"), and the names
// the compiler makes for closures ("InputQuery[2]$ActRec").
bool IsClassName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// The bytes of the method entry at `rva`, and its code address when it has
// one in the code.
struct MethodEntry {
    std::uint32_t length = 0;
    std::optional<std::uint32_t> code;
};
std::optional<MethodEntry> ReadMethodEntry(const ImageView& view, std::uint32_t rva) {
    const auto length = view.Word(rva);
    const auto address = view.DWord(rva + 2);
    const auto name = view.ShortStringAt(rva + kMethodEntryHeader);
    if (!length || !address || !name || !IsClassName(*name) ||
        *length < kMethodEntryHeader + 1 + name->size() || view.Offset(rva, *length) < 0)
        return std::nullopt;
    MethodEntry entry{*length, std::nullopt};
    if (view.IsCodeAddress(*address)) entry.code = *view.Layout().RvaOfAddress(*address);
    return entry;
}

class Reader {
public:
    Reader(const ImageView& view, const X86Decoder& decoder) : view_(view), decoder_(decoder) {}

    DelphiStructures Read();

private:
    struct Candidate {
        std::uint32_t vmt;
        const VmtLayout* layout;
        enum State : std::uint8_t { kUnknown, kVisiting, kAccepted, kRejected } state;
    };

    bool NamesTObject() const;
    void FindCandidates();
    bool Accept(std::size_t index, int depth);
    bool HeaderHolds(const Candidate& candidate) const;
    const Candidate* CandidateAt(std::uint32_t vmt) const;
    bool InsideAVmt(std::uint32_t rva) const {
        // From a VMT's first byte to its first own virtual method.
        const auto after =
            std::upper_bound(spans_.begin(), spans_.end(), std::pair{rva, UINT32_MAX});
        return after != spans_.begin() && rva < (after - 1)->second + 4;
    }
    void ReadVirtualMethods(const Candidate& candidate);
    void ReadMethodTable(std::uint32_t table);
    void ReadDynamicTable(std::uint32_t table);
    void ReadInterfaceTable(std::uint32_t table);
    void ReadClassTypeInfo(const Candidate& candidate, std::uint32_t type_info);
    void ReadInitTable();
    void ClassifyHandlerStubs();
    std::optional<std::uint32_t> TableAt(const Candidate& candidate, int VmtLayout::*field) const {
        const auto rva = view_.AddressAt(candidate.vmt + candidate.layout->*field);
        if (!rva || view_.Offset(*rva, 1) < 0) return std::nullopt;
        return rva;
    }
    void Code(std::uint32_t rva) { out_.findings.code.push_back(rva); }
    void Table(std::uint32_t rva, std::uint32_t size) {
        if (size > 0) out_.findings.tables.push_back({rva, size});
    }

    const ImageView& view_;
    const X86Decoder& decoder_;
    std::vector<Candidate> candidates_;  // sorted by vmt
    // The accepted VMTs as {first byte, class reference}, sorted.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
    DelphiStructures out_;
};

bool Reader::NamesTObject() const {
    // Every class derives from TObject, whose VMT names it in the code: a
    // program without that name there has no class to find.
    constexpr std::string_view kRootName = "\x07TObject";
    for (const pe::Section& section : view_.Layout().sections) {
        if (!section.executable) continue;
        const auto bytes = view_.BytesOf(section);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (text.find(kRootName) != std::string_view::npos) return true;
    }
    return false;
}

void Reader::FindCandidates() {
    // A VMT begins with its own address: each aligned dword whose value is
    // the address of the dword itself less a layout's self-pointer offset.
    const pe::PELayout& layout = view_.Layout();
    constexpr std::uint32_t kFarthestSelf = 88;
    for (const pe::Section& section : layout.sections) {
        if (section.discardable) continue;
        const auto bytes = view_.BytesOf(section);
        const auto size = static_cast<std::int64_t>(bytes.size());
        const auto near = static_cast<std::uint32_t>(layout.image_base + section.rva);
        for (std::int64_t at = (4 - section.rva % 4) % 4;; at += 4) {
            // A self pointer names a byte of its own section, a little on.
            at = NextDWordNear(bytes, at, near, section.size + kFarthestSelf);
            if (at + 4 > size) break;
            const std::uint32_t value = DWordOf(bytes.data() + at);
            const std::uint64_t own = layout.image_base + section.rva + at;
            for (const VmtLayout& vmt_layout : kVmtLayouts) {
                if (value != own - vmt_layout.self_pointer) continue;
                candidates_.push_back(
                    {static_cast<std::uint32_t>(section.rva + at - vmt_layout.self_pointer),
                     &vmt_layout, Candidate::kUnknown});
            }
        }
    }
    std::sort(candidates_.begin(), candidates_.end(),
              [](const Candidate& a, const Candidate& b) { return a.vmt < b.vmt; });
}

const Reader::Candidate* Reader::CandidateAt(std::uint32_t vmt) const {
    const auto it = std::lower_bound(
        candidates_.begin(), candidates_.end(), vmt,
        [](const Candidate& candidate, std::uint32_t value) { return candidate.vmt < value; });
    return it != candidates_.end() && it->vmt == vmt ? &*it : nullptr;
}

bool Reader::HeaderHolds(const Candidate& candidate) const {
    const VmtLayout& vmt = *candidate.layout;
    const auto name_rva = view_.AddressAt(candidate.vmt + vmt.class_name);
    const auto name = name_rva ? view_.ShortStringAt(*name_rva) : std::nullopt;
    const auto size = view_.DWord(candidate.vmt + vmt.instance_size);
    if (!name || !IsClassName(*name) || !size || *size < 4 || *size >= kLargestInstance)
        return false;
    for (int slot = vmt.first_standard_method; slot < 0; slot += 4) {
        const auto method = view_.DWord(candidate.vmt + slot);
        if (!method || !view_.IsCodeAddress(*method)) return false;
    }
    for (const auto field : kVmtTablePointers) {
        const auto value = view_.DWord(candidate.vmt + vmt.*field);
        if (!value || (*value != 0 && !TableAt(candidate, field))) return false;
    }
    return true;
}

bool Reader::Accept(std::size_t index, int depth) {
    Candidate& candidate = candidates_[index];
    if (candidate.state == Candidate::kAccepted) return true;
    if (candidate.state != Candidate::kUnknown || depth > kDeepestClassTree) return false;
    candidate.state = Candidate::kVisiting;  // a cycle ends here
    bool accepted = HeaderHolds(candidate);
    if (accepted) {
        // The parent field points at the parent's self pointer; only TObject
        // has none.
        const VmtLayout& vmt = *candidate.layout;
        const auto parent_field = view_.DWord(candidate.vmt + vmt.parent);
        if (!parent_field || *parent_field == 0) {
            const auto name_rva = view_.AddressAt(candidate.vmt + vmt.class_name);
            accepted = parent_field && view_.ShortStringAt(*name_rva) == "TObject";
        } else {
            const auto slot = view_.Layout().RvaOfAddress(*parent_field);
            const Candidate* parent =
                slot ? CandidateAt(*slot - static_cast<std::uint32_t>(vmt.self_pointer)) : nullptr;
            accepted = parent != nullptr && parent->layout == candidate.layout &&
                       Accept(static_cast<std::size_t>(parent - candidates_.data()), depth + 1);
        }
    }
    candidate.state = accepted ? Candidate::kAccepted : Candidate::kRejected;
    return accepted;
}

void Reader::ReadVirtualMethods(const Candidate& candidate) {
    const VmtLayout& vmt = *candidate.layout;
    for (int slot = vmt.first_standard_method; slot < 0; slot += 4)
        Code(*view_.AddressAt(candidate.vmt + slot));
    // The class's own virtual methods follow the class reference, up to the
    // next VMT or the first of its own tables after it.
    std::uint64_t end = UINT32_MAX;
    const auto next =
        std::upper_bound(spans_.begin(), spans_.end(), std::pair{candidate.vmt, UINT32_MAX});
    if (next != spans_.end()) end = next->first;
    for (const auto field : kVmtTablePointers) {
        const auto table = TableAt(candidate, field);
        if (table && *table >= candidate.vmt) end = std::min<std::uint64_t>(end, *table);
    }
    std::uint32_t slot = candidate.vmt;
    for (; slot + 4 <= end; slot += 4) {
        const auto method = view_.DWord(slot);
        if (!method || !view_.IsCodeAddress(*method)) break;
        const std::uint32_t target = *view_.Layout().RvaOfAddress(*method);
        if (InsideAVmt(target)) break;  // a method never starts there
        Code(target);
    }
    Table(candidate.vmt + vmt.self_pointer, slot - (candidate.vmt + vmt.self_pointer));
    if (const auto name = TableAt(candidate, &VmtLayout::class_name))
        Table(*name, 1u + *view_.Byte(*name));
}

void Reader::ReadMethodTable(std::uint32_t table) {
    const auto count = view_.Word(table);
    if (!count || *count > kMostMethods) return;
    std::vector<std::uint32_t> code;
    std::uint32_t at = table + 2;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto entry = ReadMethodEntry(view_, at);
        if (!entry) return;  // one entry that is none: no table
        if (entry->code) code.push_back(*entry->code);
        at += entry->length;
    }
    // The extended entries of Delphi 2010 and later point at entries of
    // their own; a table without them ends before this count, and whatever
    // follows it is taken for one only when every entry it names is whole.
    std::vector<RvaSpan> entries;
    const auto extended = view_.Word(at);
    std::uint32_t end = at;
    if (extended && view_.Offset(at + 2, *extended * kMethodExEntrySize) >= 0) {
        std::vector<std::uint32_t> extended_code;
        bool whole = true;
        for (std::uint32_t i = 0; whole && i < *extended; ++i) {
            const auto entry_rva = view_.AddressAt(at + 2 + i * kMethodExEntrySize);
            const auto entry = entry_rva ? ReadMethodEntry(view_, *entry_rva) : std::nullopt;
            whole = entry.has_value();
            if (!whole) break;
            if (entry->code) extended_code.push_back(*entry->code);
            entries.push_back({*entry_rva, entry->length});
        }
        if (whole) {
            code.insert(code.end(), extended_code.begin(), extended_code.end());
            end = at + 2 + *extended * kMethodExEntrySize;
        } else {
            entries.clear();
        }
    }
    for (const std::uint32_t rva : code) Code(rva);
    Table(table, end - table);
    for (const RvaSpan& entry : entries) Table(entry.rva, entry.size);
}

void Reader::ReadDynamicTable(std::uint32_t table) {
    const auto count = view_.Word(table);
    if (!count || *count == 0 || *count > kMostDynamicMethods) return;
    const std::uint32_t addresses = table + 2 + 2u * *count;
    std::vector<std::uint32_t> code;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto method = view_.DWord(addresses + 4 * i);
        if (!method || !view_.IsCodeAddress(*method)) return;
        code.push_back(*view_.Layout().RvaOfAddress(*method));
    }
    for (const std::uint32_t rva : code) Code(rva);
    Table(table, addresses + 4u * *count - table);
}

// The first instruction of an interface method stub: ADD [ESP+4],-IOffset
// (stdcall and safecall methods) or ADD EAX,-IOffset (register calling
// convention) moves Self from the interface to the object.
bool IsInterfaceStub(const ImageView& view, std::uint32_t stub, std::uint32_t offset) {
    const std::int64_t at = view.Offset(stub, 8);
    if (at < 0) return false;
    const std::uint8_t* p = view.Image().data() + at;
    const auto adjust = static_cast<std::int32_t>(0u - offset);
    if (p[0] == 0x83 && p[1] == 0x44 && p[2] == 0x24 && p[3] == 0x04)
        return static_cast<std::int8_t>(p[4]) == adjust;
    if (p[0] == 0x81 && p[1] == 0x44 && p[2] == 0x24 && p[3] == 0x04)
        return static_cast<std::int32_t>(LittleEndianDWord(p + 4)) == adjust;
    if (p[0] == 0x83 && p[1] == 0xC0) return static_cast<std::int8_t>(p[2]) == adjust;
    if (p[0] == 0x05) return static_cast<std::int32_t>(LittleEndianDWord(p + 1)) == adjust;
    return false;
}

void Reader::ReadInterfaceTable(std::uint32_t table) {
    const auto count = view_.DWord(table);
    if (!count || *count == 0 || *count > kMostInterfaces ||
        view_.Offset(table + 4, *count * kInterfaceEntrySize) < 0)
        return;
    std::vector<std::uint32_t> code;
    std::vector<RvaSpan> vtables;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t entry = table + 4 + i * kInterfaceEntrySize;
        const std::uint32_t offset = *view_.DWord(entry + kInterfaceEntryOffset);
        const std::uint32_t getter = *view_.DWord(entry + kInterfaceEntryGetter);
        if (getter != 0 && getter < kFieldOrSlotMark && view_.IsCodeAddress(getter))
            code.push_back(*view_.Layout().RvaOfAddress(getter));
        const auto vtable = view_.AddressAt(entry + kInterfaceEntryVTable);
        if (!vtable || offset == 0) continue;
        // The stubs, as long as each is one for this interface's offset.
        std::uint32_t slots = 0;
        for (; slots < kMostInterfaceMethods; ++slots) {
            const auto stub = view_.AddressAt(*vtable + 4 * slots);
            if (!stub || !IsInterfaceStub(view_, *stub, offset)) break;
            code.push_back(*stub);
        }
        vtables.push_back({*vtable, 4 * slots});
    }
    for (const std::uint32_t rva : code) Code(rva);
    Table(table, 4 + *count * kInterfaceEntrySize);
    for (const RvaSpan& vtable : vtables) Table(vtable.rva, vtable.size);
}

void Reader::ReadClassTypeInfo(const Candidate& candidate, std::uint32_t type_info) {
    // The class's type information names the class back.
    const auto kind = view_.Byte(type_info);
    const auto name = view_.ShortStringAt(type_info + 1);
    if (!kind || *kind != kTypeKindClass || !name || !IsClassName(*name)) return;
    const std::uint32_t data = type_info + 2 + static_cast<std::uint32_t>(name->size());
    const auto class_type = view_.AddressAt(data);
    const auto unit_name = view_.ShortStringAt(data + 10);
    if (!class_type || *class_type != candidate.vmt || !unit_name || !IsClassName(*unit_name))
        return;
    const std::uint32_t properties = data + 11 + static_cast<std::uint32_t>(unit_name->size());
    const auto count = view_.Word(properties);
    if (!count || *count > kMostProperties) return;
    std::vector<std::uint32_t> code;
    std::uint32_t at = properties + 2;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto property_name = view_.ShortStringAt(at + kPropInfoName);
        if (!property_name || !IsClassName(*property_name)) return;
        for (const std::uint32_t accessor : kPropInfoAccessors) {
            const std::uint32_t value = *view_.DWord(at + accessor);
            if (value < kFieldOrSlotMark && view_.IsCodeAddress(value))
                code.push_back(*view_.Layout().RvaOfAddress(value));
        }
        at += kPropInfoName + 1 + static_cast<std::uint32_t>(property_name->size());
    }
    for (const std::uint32_t rva : code) Code(rva);
    Table(type_info, at - type_info);
}

void Reader::ReadInitTable() {
    // MOV EAX,table / CALL InitExe (or the library's start-up) among the
    // first instructions of the entry point.
    const pe::PELayout& layout = view_.Layout();
    if (layout.entry_rvas.empty()) return;
    std::uint32_t rva = layout.entry_rvas.front();
    for (int i = 0; i < kEntryInstructionsRead; ++i) {
        const std::int64_t offset = view_.Offset(rva, 1);
        if (offset < 0 || !view_.IsCode(rva)) return;
        ZydisDecodedInstruction instruction;
        const auto available =
            std::min<std::int64_t>(15, static_cast<std::int64_t>(view_.Image().size()) - offset);
        if (!decoder_.Decode(view_.Image().data() + offset, available, instruction)) return;
        if (instruction.meta.category == ZYDIS_CATEGORY_RET ||
            instruction.meta.category == ZYDIS_CATEGORY_UNCOND_BR)
            return;
        const bool loads_address = instruction.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT &&
                                   (instruction.opcode & 0xF8) == 0xB8 &&
                                   instruction.operand_width == 32;
        if (loads_address) {
            const auto table = layout.RvaOfAddress(instruction.raw.imm[0].value.u);
            const auto count = table ? view_.DWord(*table) : std::nullopt;
            const auto units = table ? view_.AddressAt(*table + 4) : std::nullopt;
            if (count && units && *count > 0 && *count <= kMostUnits &&
                view_.Offset(*units, *count * 8) >= 0) {
                std::vector<std::uint32_t> code;
                bool whole = true;
                for (std::uint32_t entry = 0; whole && entry < 2 * *count; ++entry) {
                    const std::uint32_t value = *view_.DWord(*units + 4 * entry);
                    if (value == 0) continue;
                    whole = view_.IsCodeAddress(value);
                    if (whole) code.push_back(*layout.RvaOfAddress(value));
                }
                if (whole && !code.empty()) {
                    for (const std::uint32_t procedure : code) Code(procedure);
                    Table(*table, 8);
                    Table(*units, *count * 8);
                    return;
                }
            }
        }
        rva += instruction.length;
    }
}

void Reader::ClassifyHandlerStubs() {
    // Every exception frame set up anywhere in the code: the stubs behind
    // one handler of the run-time library tell together what follows them.
    struct Use {
        std::uint32_t target;
        bool table;
    };
    std::vector<Use> uses;
    const pe::PELayout& layout = view_.Layout();
    const auto image = view_.Image();
    for (const pe::Section& section : layout.sections) {
        if (!section.executable) continue;
        const std::span<const std::uint8_t> bytes =
            image.subspan(static_cast<std::size_t>(section.file_offset), section.size);
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            if (bytes[at] != 0x68) continue;
            const auto handler = HandlerOfExceptionFrame(bytes.subspan(at));
            const auto stub = handler ? layout.RvaOfAddress(*handler) : std::nullopt;
            if (!stub || view_.Byte(*stub) != 0xE9) continue;
            const auto displacement = view_.DWord(*stub + 1);
            if (!displacement) continue;
            std::vector<std::uint32_t> handlers;
            uses.push_back({*stub + kHandlerStubLength + *displacement,
                            out_.ReadClassTable(view_, *stub, handlers).has_value()});
        }
    }
    std::sort(uses.begin(), uses.end(),
              [](const Use& a, const Use& b) { return a.target < b.target; });
    for (std::size_t first = 0; first < uses.size();) {
        std::size_t last = first;
        int tables = 0;
        while (last < uses.size() && uses[last].target == uses[first].target)
            tables += uses[last++].table;
        const auto count = static_cast<int>(last - first);
        HandlerTail tail = HandlerTail::kUnknown;
        if (tables == count) tail = HandlerTail::kClassTable;
        if (tables == 0 && count >= kFewestStubsForCode) tail = HandlerTail::kCode;
        out_.handler_tails.emplace_back(uses[first].target, tail);
        first = last;
    }
}

DelphiStructures Reader::Read() {
    if (view_.Layout().pe32_plus || !NamesTObject()) return {};
    FindCandidates();
    for (std::size_t i = 0; i < candidates_.size(); ++i) Accept(i, 0);
    for (const Candidate& candidate : candidates_) {
        if (candidate.state != Candidate::kAccepted) continue;
        out_.vmts.push_back(candidate.vmt);
        spans_.emplace_back(candidate.vmt + candidate.layout->self_pointer, candidate.vmt);
    }
    std::sort(spans_.begin(), spans_.end());
    for (const Candidate& candidate : candidates_) {
        if (candidate.state != Candidate::kAccepted) continue;
        ReadVirtualMethods(candidate);
        if (const auto table = TableAt(candidate, &VmtLayout::method_table))
            ReadMethodTable(*table);
        if (const auto table = TableAt(candidate, &VmtLayout::dynamic_table))
            ReadDynamicTable(*table);
        if (const auto table = TableAt(candidate, &VmtLayout::interface_table))
            ReadInterfaceTable(*table);
        if (const auto table = TableAt(candidate, &VmtLayout::type_info))
            ReadClassTypeInfo(candidate, *table);
    }
    ReadInitTable();
    if (!out_.vmts.empty()) ClassifyHandlerStubs();
    return std::move(out_);
}

}  // namespace

HandlerTail DelphiStructures::TailOf(const ImageView& view, std::uint32_t stub) const {
    const auto displacement = view.DWord(stub + 1);
    if (view.Byte(stub) != 0xE9 || !displacement) return HandlerTail::kUnknown;
    const std::uint32_t target = stub + kHandlerStubLength + *displacement;
    const auto it = std::lower_bound(handler_tails.begin(), handler_tails.end(), target,
                                     [](const std::pair<std::uint32_t, HandlerTail>& a,
                                        std::uint32_t b) { return a.first < b; });
    return it != handler_tails.end() && it->first == target ? it->second : HandlerTail::kUnknown;
}

std::optional<RvaSpan> DelphiStructures::ReadClassTable(
    const ImageView& view, std::uint32_t stub, std::vector<std::uint32_t>& handlers) const {
    handlers.clear();
    const std::uint32_t table = stub + kHandlerStubLength;
    const auto count = view.DWord(table);
    if (!count || *count == 0 || *count > kMostExceptClauses ||
        view.Offset(table + 4, *count * 8) < 0)
        return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t entry = table + 4 + 8 * i;
        // The class: a pointer to a class reference of an accepted VMT, or 0.
        const std::uint32_t class_field = *view.DWord(entry);
        if (class_field != 0) {
            const auto reference = view.Layout().RvaOfAddress(class_field);
            const auto vmt = reference ? view.AddressAt(*reference) : std::nullopt;
            if (!vmt || !std::binary_search(vmts.begin(), vmts.end(), *vmt)) return std::nullopt;
        }
        const std::uint32_t handler = *view.DWord(entry + 4);
        if (!view.IsCodeAddress(handler)) return std::nullopt;
        handlers.push_back(*view.Layout().RvaOfAddress(handler));
    }
    return RvaSpan{table, 4 + 8 * *count};
}

DelphiStructures FindDelphiStructures(const ImageView& view, const X86Decoder& decoder) {
    return Reader(view, decoder).Read();
}

std::optional<std::uint32_t> HandlerOfExceptionFrame(std::span<const std::uint8_t> bytes) {
    // 68 imm32 / 64 FF 30+r / 64 89 20+r, the same register r (not ESP or EBP,
    // which need other encodings).
    if (bytes.size() < 11 || bytes[0] != 0x68 || bytes[5] != 0x64 || bytes[6] != 0xFF ||
        bytes[8] != 0x64 || bytes[9] != 0x89)
        return std::nullopt;
    const std::uint8_t push = bytes[7];
    const std::uint8_t link = bytes[10];
    const std::uint8_t reg = push & 7;
    if ((push & 0xF8) != 0x30 || link != (0x20 | reg) || reg == 4 || reg == 5) return std::nullopt;
    return LittleEndianDWord(bytes.data() + 1);
}

bool UnlinksExceptionFrame(std::span<const std::uint8_t> bytes) {
    // 64 89 modrm with mod 00, a base register that needs no SIB byte or
    // displacement, and a source other than ESP.
    if (bytes.size() < 3 || bytes[0] != 0x64 || bytes[1] != 0x89) return false;
    const std::uint8_t modrm = bytes[2];
    const std::uint8_t source = (modrm >> 3) & 7;
    const std::uint8_t base = modrm & 7;
    return (modrm >> 6) == 0 && source != 4 && base != 4 && base != 5;
}

}  // namespace tarvix::check
