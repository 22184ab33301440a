#include "traversal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "delphi_structures.h"
#include "gcc_structures.h"
#include "image_view.h"
#include "instruction_effects.h"
#include "jump_tables.h"
#include "offset_map.h"
#include "vtable_structures.h"
#include "x86_decoder.h"

namespace tarvix::check {
namespace {

using namespace byte_state;

// The traversal's own bits, beside the map's.
constexpr ByteState kRejected = 1 << 7;       // decoded as a start once, then given up
constexpr ByteState kQueued = 1 << 8;         // waiting in the work list
constexpr ByteState kReturns = 1 << 9;        // a RET is reachable from this instruction
constexpr ByteState kFallsThrough = 1 << 10;  // the flow goes on to the next instruction
constexpr ByteState kUnit = 1 << 11;          // decoded by the speculative unit in progress
constexpr ByteState kJournalled = 1 << 12;    // its state before the unit is in the journal
constexpr ByteState kLinked = 1 << 13;        // the target of a link (link_heads_)
constexpr ByteState kStructure = 1 << 14;     // a compiler's table (compiler_structures.h)
constexpr ByteState kCode = kStart | kInside;
// Bytes that are no code: what the code reads, and the compiler's tables.
constexpr ByteState kNoCode = kData | kStructure;

constexpr int kMaxInstructionLength = 15;
// Following code decodes most instructions from the shapes of earlier ones.
constexpr bool kReuseShapes = true;
// Jump tables longer than this are read no further.
constexpr std::uint32_t kMaxJumpTableEntries = 4096;
// An indexed read names a table's start, not its length: the table is taken
// to run to the next instruction of the reached code, at most this far.
constexpr std::int64_t kMaxTableLength = 4096;
// Failed speculative units are undone, so their bytes may be decoded again by
// the next one: all of them together decode at most this many instructions
// beyond the size of the executable sections.
constexpr std::int64_t kSpeculationAllowance = 4096;
// The widest memory operand: the 108 bytes FSAVE and FRSTOR move.
constexpr std::int64_t kWidestRead = 108;
// Strings of a table of strings are taken to be at most this long.
constexpr std::int64_t kLongestString = 256;

struct Seed {
    std::uint32_t offset;
    std::uint32_t rva;
};

// What an instruction asks of the traversal once its run is kept.
struct Effect {
    enum Kind : std::uint8_t {
        kBranch,      // to `rva`, from a Jcc or JMP
        kCall,        // to `rva`; `size` is the rva of the byte after the call
        kReturn,      // the flow leaves the function the way a RET does
        kDataRead,    // `size` bytes at `rva`
        kTableRead,   // at least `size` bytes at `rva`, the start of a table
        kJumpTable,   // `size` entries at `rva` (0: as long as they are relocated)
        kHandler,     // the exception frame's handler stub at `rva`
        kPushedCode,  // code at `rva` that a RET will return to
        kHandsOn,     // the instruction puts the code address `rva` somewhere
    };
    std::uint32_t offset;  // of the instruction
    std::uint32_t rva;
    std::uint32_t size;
    Kind kind;
};

// The dword that holds a unit's address, and the run of consecutive aligned
// dwords holding code addresses around it (file offsets; -1: not in a table).
struct Table {
    std::int64_t pointer = -1;
    std::int64_t start = -1;
    std::int64_t end = -1;  // after its last entry
};

// Registers that a MOV r32,imm32 of the run being followed loaded with an
// address in the code, by register number: 1 + its rva, or 0.
using AddressRegisters = std::array<std::uint32_t, 8>;

// A branch or call that waits on its target: when the target turns out to
// reach a RET, so does the source (a call: its fall-through is followed).
// The links of one target form a list, newest first.
struct Link {
    std::uint32_t source;
    std::uint32_t next_rva;  // of a call: the byte after it; 0 for a branch
    std::uint32_t target;
    std::uint32_t next = 0;  // 1 + index of the target's next link; 0: none
    bool IsCall() const { return next_rva != 0; }
};

// The last few instructions of the run being followed, by file offset.
class RecentInstructions {
public:
    static constexpr std::size_t kKept = 8;  // a power of two
    void Add(std::uint32_t offset) {
        offsets_[next_ & (kKept - 1)] = offset;
        ++next_;
    }
    std::size_t Size() const { return std::min(next_, kKept); }
    std::uint32_t NewestFirst(std::size_t i) const {
        return offsets_[(next_ - 1 - i) & (kKept - 1)];
    }

private:
    std::array<std::uint32_t, kKept> offsets_{};
    std::size_t next_ = 0;
};

class Tracer {
public:
    Tracer(std::span<const std::uint8_t> image, const PELayout& layout, TraversalStats& stats)
        : image_(image),
          layout_(layout),
          view_(image, layout),
          decoder_(layout.pe32_plus, kReuseShapes),
          stats_(stats) {}

    CodeMap Run();

private:
    std::int64_t Size() const { return static_cast<std::int64_t>(image_.size()); }
    bool InWindow(std::int64_t offset) const {
        return static_cast<std::uint64_t>(offset - window_start_) < states_.size();
    }
    ByteState State(std::int64_t offset) const {
        return InWindow(offset) ? states_[static_cast<std::size_t>(offset - window_start_)]
                                : ByteState{0};
    }
    bool Has(std::int64_t offset, ByteState bits) const { return (State(offset) & bits) != 0; }
    // While a speculative unit runs, every change is journalled to be undone.
    void Set(std::int64_t offset, ByteState state) {
        if (!InWindow(offset)) return;
        ByteState& slot = states_[static_cast<std::size_t>(offset - window_start_)];
        if (slot == state) return;
        // One entry per byte and unit: the state to go back to.
        if (speculating_ && (slot & kJournalled) == 0) {
            journal_.emplace_back(static_cast<std::uint32_t>(offset), slot);
            state |= kJournalled;
        }
        slot = state;
    }
    // Asked for every byte the traversal decodes: kept inline.
    [[gnu::always_inline]] void Mark(std::int64_t offset, ByteState bits) {
        if (!InWindow(offset)) return;
        ByteState& slot = states_[static_cast<std::size_t>(offset - window_start_)];
        // Only a speculative unit's changes are journalled.
        if (!speculating_) {
            slot |= bits;
            return;
        }
        Set(offset, static_cast<ByteState>(slot | bits));
    }
    void Clear(std::int64_t offset, ByteState bits) {
        Set(offset, static_cast<ByteState>(State(offset) & ~bits));
    }
    std::int64_t ExecutableRun(std::int64_t offset) const {
        std::int64_t count = 0;
        while (count < kMaxInstructionLength && offset + count < Size() &&
               Has(offset + count, kExecutable))
            ++count;
        return count;
    }
    bool DecodeAt(std::int64_t offset, ZydisDecodedInstruction& instruction) const {
        return decoder_.Decode(image_.data() + offset, ExecutableRun(offset), instruction);
    }
    std::uint32_t DWordAt(std::int64_t offset) const {
        const ByteReader reader(image_);
        return reader.Has(offset, 4) ? reader.DWord(offset) : 0;
    }
    // The section of `rva`, as PELayout::SectionAt finds it; the sections do
    // not overlap, so the last one found answers most questions at once.
    const Section* SectionOf(std::uint32_t rva) const {
        if (last_section_ == nullptr || rva - last_section_->rva >= last_section_->size) {
            // Most values asked about (any dword a run cuts) lie outside
            // every section; they need no search.
            if (rva - sections_start_ >= sections_span_) return nullptr;
            const Section* section = layout_.SectionAt(rva);
            if (section == nullptr) return nullptr;
            last_section_ = section;
        }
        return last_section_;
    }
    // The executable file offset of `rva`, or -1.
    [[gnu::always_inline]] std::int64_t CodeOffset(std::uint32_t rva) const {
        const Section* section = SectionOf(rva);
        if (section == nullptr) return -1;
        const std::int64_t offset = section->file_offset + (rva - section->rva);
        return Has(offset, kExecutable) ? offset : -1;
    }

    // EffectOf, kept for each shape of the decoder: what an instruction
    // does to the flow follows from its shape, but for the SIB byte.
    InstructionEffect EffectOfShaped(const ZydisDecodedInstruction& instruction,
                                     std::uint32_t shape) {
        if (shape == 0 || instruction.raw.sib.offset != 0) return EffectOf(instruction);
        if (shape > shape_effects_.size()) shape_effects_.resize(shape);
        KnownEffect& known = shape_effects_[shape - 1];
        if (!known.known) known = {EffectOf(instruction), true};
        return known.effect;
    }
    bool IsCodeAddressAt(std::int64_t offset) const;
    StructureFindings ReadCompilerStructures();
    bool MarkStructure(RvaSpan span);
    void NoteCodePushed(std::uint32_t offset, const RecentInstructions& recent);
    void FollowHandler(std::uint32_t stub);
    void NoteAddressHandedOn(const ZydisDecodedInstruction& instruction, std::uint32_t offset);
    bool PassesToACall(std::int64_t offset, std::uint8_t reg) const;
    bool LooksLikeText(std::int64_t offset) const;
    bool LooksLikeString(std::int64_t offset) const;
    bool IsImplausibleUnitStart(std::int64_t offset, const Table& table) const;
    void TrackAddressRegisters(const ZydisDecodedInstruction& instruction, std::uint32_t offset,
                               AddressRegisters& registers);
    void NoteCalledPointer(std::uint32_t slot_rva);
    bool CutsACodeAddress(std::int64_t start, std::int64_t end) const;
    bool IsAlignmentPadding(std::int64_t from, std::int64_t to) const;
    bool RunsIntoNextEntry(Seed seed, std::int64_t start, std::int64_t end);
    bool StoresAnAddress(std::int64_t at) const;
    void MarkSections();
    void MarkRelocations();
    void Push(std::uint32_t rva);
    void Drain();
    void FollowRun(Seed seed);
    bool AddMemoryEffects(const ZydisDecodedInstruction& instruction, std::uint32_t offset,
                          std::uint32_t rva, std::uint32_t& absolute);
    std::uint32_t JumpTableEntries(std::uint32_t jump, const RecentInstructions& recent);
    void DropRun(std::int64_t from, std::int64_t to);
    void Apply(const Effect& effect);
    void AddLink(Link link);
    void AddCall(std::uint32_t call, std::uint32_t next_rva, std::uint32_t callee_rva);
    void EnableFallThrough(std::uint32_t call, std::uint32_t next_rva);
    void MarkReturns(std::uint32_t offset);
    void ReadJumpTable(std::uint32_t table_rva, std::uint32_t entries, std::uint32_t jump);
    void AddDataRead(std::uint32_t rva, std::uint32_t width, std::uint32_t reader);
    void MarkTables();
    std::vector<std::uint32_t> RunsThroughData() const;
    void DropRuns(const std::vector<std::uint32_t>& seeds);
    void FollowNamedCode(const StructureFindings& structures);
    void Restart();
    void Speculate();
    bool TrySpeculative(std::uint32_t rva, bool trial);
    void KeepTrialReads();
    void Fail() { unit_failed_ = true; }

    std::span<const std::uint8_t> image_;
    const PELayout& layout_;
    const ImageView view_;
    X86Decoder decoder_;
    DelphiStructures delphi_;
    struct KnownEffect {
        InstructionEffect effect;
        bool known = false;
    };
    std::vector<KnownEffect> shape_effects_;  // by shape of decoder_
    TraversalStats& stats_;
    mutable const Section* last_section_ = nullptr;
    // The RVAs from the first section's start to the last one's end.
    std::uint32_t sections_start_ = 0;
    std::uint32_t sections_span_ = 0;
    std::int64_t window_start_ = 0;
    ByteStates states_;  // of the bytes from window_start_ on
    bool has_relocations_ = false;
    bool data_on_code_ = false;  // a read marked bytes already taken for code

    std::vector<Seed> work_;
    std::vector<Effect> effects_;  // of the run being followed
    std::vector<std::uint32_t> returns_work_;
    // By target offset: 1 + index of the newest link. Few bytes are targets,
    // and those carry kLinked, so the map is asked only for them.
    OffsetMap link_heads_;
    FilledTable<Link> links_;
    std::vector<DataRead> data_reads_;
    std::vector<DataRead> table_reads_;  // indexed reads: tables of unknown length
    std::vector<DataRead> regions_;      // the tables, as far as they run
    // The runs kept, not speculative: their seed and end.
    struct KeptRun {
        Seed seed;
        std::uint32_t end;
    };
    std::vector<KeptRun> runs_;
    // The first instructions of runs that turned out to run through data:
    // the code is followed again without them.
    std::vector<std::uint32_t> refused_;
    // The compiler's tables, merged, for marking them again.
    std::vector<RvaSpan> structure_spans_;
    // By file offset, once a jump table is met.
    std::vector<bool, FilledTableAllocator<bool>> table_entries_read_;

    // The speculative unit in progress, and how to undo it.
    bool speculating_ = false;
    bool unit_failed_ = false;
    std::int64_t speculation_budget_ = 0;  // in decodes, all units together
    // The state before the unit of each byte it changed: a large unit
    // writes tens of thousands.
    FilledTable<std::pair<std::uint32_t, ByteState>> journal_;
    std::size_t links_before_unit_ = 0;
    std::vector<DataRead> trial_reads_;  // of the units that passed alone
    // The address in the dword after the one that started the unit, or -1.
    std::int64_t next_entry_ = -1;
    std::vector<std::uint32_t> not_functions_;  // such addresses a unit ran into
    bool collecting_not_functions_ = true;      // in the first round
    std::vector<std::uint32_t> table_entries_added_;
    // Code addresses held by the memory that reached code calls through.
    std::vector<Seed> called_pointers_;
    // Code addresses that reached code pushes or moves somewhere (a
    // callback, a method pointer): the instruction's offset and the address.
    std::vector<Seed> handed_on_;
    std::size_t handed_on_before_unit_ = 0;
};

void Tracer::MarkSections() {
    // The span of RVAs any section holds, for SectionOf.
    std::uint64_t first = UINT32_MAX;
    std::uint64_t end = 0;
    for (const auto& section : layout_.sections) {
        if (section.size == 0) continue;
        first = std::min<std::uint64_t>(first, section.rva);
        end = std::max<std::uint64_t>(end, std::uint64_t{section.rva} + section.size);
    }
    if (first < end) {
        sections_start_ = static_cast<std::uint32_t>(first);
        sections_span_ =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, UINT32_MAX));
    }
    // Only the executable sections' bytes need a state: the window from the
    // first to the end of the last.
    std::int64_t low = Size();
    std::int64_t high = 0;
    for (const auto& section : layout_.sections) {
        if (!section.executable) continue;
        low = std::min(low, section.file_offset);
        high = std::max(high, section.file_offset + std::int64_t{section.size});
    }
    window_start_ = std::min(low, high);
    states_.assign(static_cast<std::size_t>(std::max<std::int64_t>(high - window_start_, 0)), 0);
    // Sections may share file bytes, and a crafted header may list thousands
    // of them: their starts and ends, sorted, are walked once.
    std::vector<std::pair<std::int64_t, int>> edges;
    for (const auto& section : layout_.sections) {
        if (!section.executable) continue;
        edges.emplace_back(section.file_offset, 1);
        edges.emplace_back(section.file_offset + section.size, -1);
    }
    std::sort(edges.begin(), edges.end());
    int depth = 0;
    std::int64_t covered_from = 0;
    for (const auto& [offset, change] : edges) {
        if (depth > 0) {
            // Nothing to journal yet: the bytes are set directly.
            for (std::int64_t i = covered_from; i < offset; ++i)
                states_[static_cast<std::size_t>(i - window_start_)] |= kExecutable;
        }
        depth += change;
        covered_from = offset;
    }
}

void Tracer::MarkRelocations() {
    for (const auto& field : layout_.relocations) {
        has_relocations_ = true;
        Mark(field.offset, kRelocStart);
        for (std::int64_t i = field.offset; i < field.offset + field.width && i < Size(); ++i)
            Mark(i, kRelocated);
    }
}

void Tracer::Push(std::uint32_t rva) {
    const std::int64_t offset = CodeOffset(rva);
    if (offset < 0) {
        // Speculative code that leads out of the code is no code.
        if (speculating_) Fail();
        return;
    }
    const ByteState state = State(offset);
    if (speculating_ && (state & (kInside | kRejected | kNoCode)) != 0) {
        Fail();
        return;
    }
    if ((state & (kCode | kRejected | kQueued | kStructure)) != 0) return;
    Mark(offset, kQueued);
    work_.push_back({static_cast<std::uint32_t>(offset), rva});
}

void Tracer::Drain() {
    while (!work_.empty() && !unit_failed_) {
        const Seed seed = work_.back();
        work_.pop_back();
        FollowRun(seed);
    }
}

bool Tracer::AddMemoryEffects(const ZydisDecodedInstruction& instruction, std::uint32_t offset,
                              std::uint32_t rva, std::uint32_t& absolute) {
    // Which address the operand names, if the image says: an absolute
    // address, a table's start, a relocated or (without relocations) an
    // in-code displacement beside a base register. Returns whether it is a
    // jump table's.
    const auto& raw = instruction.raw;
    const auto displacement = static_cast<std::uint32_t>(raw.disp.value);
    Effect::Kind kind = Effect::kDataRead;
    std::uint32_t address_rva = 0;
    bool found = false;
    if (layout_.pe32_plus) {
        const bool rip_relative = (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
                                  raw.modrm.mod == 0 && raw.modrm.rm == 5;
        if (!rip_relative) return false;
        address_rva = rva + instruction.length + displacement;
        found = true;
    } else if ((instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) == 0) {
        // MOV to or from a full address (A0..A3).
        if (raw.disp.size == 0) return false;
        const auto data = layout_.RvaOfAddress(displacement);
        if (!data) return false;
        address_rva = *data;
        found = true;
    } else {
        if (raw.modrm.mod == 3 || instruction.address_width == 16) return false;
        const bool sib = raw.modrm.rm == 4;
        const bool no_base = raw.modrm.mod == 0 && (sib ? raw.sib.base == 5 : raw.modrm.rm == 5);
        const auto data = layout_.RvaOfAddress(displacement);
        if (!data || raw.disp.size != 32) return false;
        address_rva = *data;
        if (no_base) {
            const bool indexed = sib && raw.sib.index != 4;
            if (indexed && raw.sib.scale == 2 && instruction.mnemonic == ZYDIS_MNEMONIC_JMP) {
                absolute = address_rva;
                return true;
            }
            kind = indexed ? Effect::kTableRead : Effect::kDataRead;
            found = true;
        } else if (has_relocations_) {
            // [reg + address]: a relocated displacement is a table's address.
            found = Has(offset + raw.disp.offset, kRelocStart);
            kind = Effect::kTableRead;
        } else {
            // Without relocations an address in the code is taken at its word.
            found = CodeOffset(address_rva) >= 0;
        }
    }
    if (!found) return false;
    absolute = address_rva;
    // Only data inside the code matters; most addresses point elsewhere.
    if (CodeOffset(address_rva) < 0) return false;
    ZydisDecodedInstruction full;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!decoder_.DecodeFull(image_.data() + offset, ExecutableRun(offset), full, operands))
        return false;
    const std::uint32_t size = MemoryOperandSize(full, operands);
    if (size > 0) effects_.push_back({offset, address_rva, size, kind});
    return false;
}

std::uint32_t Tracer::JumpTableEntries(std::uint32_t jump, const RecentInstructions& recent) {
    // The table's length from the bounds check before the jump; 0 without
    // one. The sparse form's byte table is read as data by the jump.
    DecodedInstruction decoded[RecentInstructions::kKept + 1];
    auto decode = [&](std::uint32_t offset, DecodedInstruction& into) {
        return decoder_.DecodeFull(image_.data() + offset, ExecutableRun(offset), into.instruction,
                                   into.operands);
    };
    if (!decode(jump, decoded[0])) return 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < recent.Size() && decode(recent.NewestFirst(i), decoded[count + 1]);
         ++i)
        ++count;
    const JumpTableBound bound =
        BoundFromGuard(decoded[0], std::span<const DecodedInstruction>(decoded + 1, count));
    if (bound.entries == 0 || bound.index_table_address == 0) return bound.entries;
    const auto table_rva = layout_.RvaOfAddress(bound.index_table_address);
    const std::int64_t table = table_rva ? layout_.FileOffset(*table_rva) : -1;
    if (table < 0 || !RangeInside(table, bound.entries, Size())) return 0;
    const std::uint8_t* bytes = image_.data() + table;
    // The MOVZX that picks the entry read a table of unknown length (as far
    // as the next code, where relocations name it): it is known now.
    for (Effect& effect : effects_) {
        if (effect.kind == Effect::kTableRead && effect.rva == *table_rva)
            effect.kind = Effect::kDataRead;
    }
    effects_.push_back({jump, *table_rva, bound.entries, Effect::kDataRead});
    return std::uint32_t{*std::max_element(bytes, bytes + bound.entries)} + 1;
}

void Tracer::FollowRun(Seed seed) {
    // One run: straight-line code from the seed until its flow ends, it joins
    // code already reached, or something shows it is no code. Its
    // instructions are marked as they are decoded; what they ask for waits in
    // effects_ until the run is known to be code.
    Clear(seed.offset, kQueued);
    if (Has(seed.offset, kCode | kRejected)) return;
    effects_.clear();
    const Section* section = SectionOf(seed.rva);
    if (section == nullptr || !section->executable) return;
    const ByteState code_bits = speculating_ ? (kSpeculative | kUnit) : ByteState{0};
    const std::int64_t end = section->file_offset + section->size;
    std::int64_t offset = seed.offset;
    std::uint32_t rva = seed.rva;
    // The instructions of the run so far, for a jump table's bound.
    RecentInstructions recent;
    bool failed = true;
    std::int64_t last = -1;
    std::int64_t run_end = seed.offset;
    AddressRegisters address_registers{};
    while (offset < end) {
        const ByteState state = State(offset);
        if ((state & kStart) != 0) {
            // Joins code already reached. Speculative code may join only its
            // own unit's: falling into other code shows it is none.
            failed = speculating_ && (state & kUnit) == 0;
            if (!failed && (state & kReturns) != 0 && last >= 0)
                effects_.push_back({static_cast<std::uint32_t>(last), 0, 0, Effect::kReturn});
            break;
        }
        if ((state & (kInside | kRejected)) != 0) break;
        if (speculating_ && stats_.decodes >= speculation_budget_) break;
        ZydisDecodedInstruction decoded;
        ++stats_.decodes;
        std::uint32_t shape = 0;
        if (!decoder_.Decode(image_.data() + offset, end - offset, decoded, &shape)) break;
        stats_.decoded_bytes += decoded.length;
        const std::int64_t next = offset + decoded.length;
        // Cutting through reached code, or through data that code reads,
        // shows this is no code.
        // The instruction lies in its section, inside the window.
        if (!InWindow(offset) || !InWindow(next - 1)) break;
        ByteState* const bytes = &states_[static_cast<std::size_t>(offset - window_start_)];
        const std::int64_t length = decoded.length;
        ByteState later = 0;
        for (std::int64_t i = 1; i < length; ++i) later |= bytes[i];
        bool overlaps = (state & kNoCode) != 0 || (later & (kCode | kNoCode)) != 0;
        const InstructionEffect effect = EffectOfShaped(decoded, shape);
        if (speculating_ &&
            (CutsACodeAddress(offset, next) || RunsIntoNextEntry(seed, offset, next)))
            overlaps = true;
        if (overlaps || effect.implausible) {
            Mark(offset, kRejected);
            break;
        }
        const auto at = static_cast<std::uint32_t>(offset);
        if (speculating_) {
            Mark(offset, kStart | code_bits);
            for (std::int64_t i = offset + 1; i < next; ++i) Mark(i, kInside | code_bits);
        } else {
            bytes[0] |= kStart;
            for (std::int64_t i = 1; i < length; ++i) bytes[i] |= kInside;
        }
        last = offset;
        run_end = next;
        const std::uint32_t next_rva = rva + decoded.length;
        const std::uint32_t target =
            next_rva + static_cast<std::uint32_t>(decoded.raw.imm[0].value.u);
        std::uint32_t absolute = 0;
        const bool jump_table = AddMemoryEffects(decoded, at, rva, absolute);
        if (!layout_.pe32_plus) {
            TrackAddressRegisters(decoded, at, address_registers);
            // PUSH imm32, MOV r32,imm32, MOV r/m32,imm32: what they put may be code.
            const std::uint8_t opcode = decoded.opcode;
            if (decoded.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT &&
                (opcode == 0x68 || (opcode & 0xF8) == 0xB8 || opcode == 0xC7)) {
                if (opcode == 0x68) NoteCodePushed(at, recent);
                // Where relocations name every address, they are followed anyway.
                if (!has_relocations_) NoteAddressHandedOn(decoded, at);
            }
        }
        bool goes_on = false;
        bool function_end = true;
        switch (effect.flow) {
            case Flow::kFallsThrough:
                goes_on = true;
                break;
            case Flow::kBranch:
                effects_.push_back({at, target, 0, Effect::kBranch});
                goes_on = true;
                break;
            case Flow::kJump:
                effects_.push_back({at, target, 0, Effect::kBranch});
                break;
            case Flow::kCall:
                effects_.push_back({at, target, next_rva, Effect::kCall});
                break;
            case Flow::kReturn:
                effects_.push_back({at, 0, 0, Effect::kReturn});
                break;
            case Flow::kJumpMemory:
                if (jump_table) {
                    const std::uint32_t entries = JumpTableEntries(at, recent);
                    effects_.push_back({at, absolute, entries, Effect::kJumpTable});
                } else if (absolute == 0 || !layout_.IsNoReturnSlot(absolute)) {
                    // A tail call through an import slot or a pointer.
                    effects_.push_back({at, 0, 0, Effect::kReturn});
                }
                break;
            case Flow::kCallIndirect:
                // Returns, unless it goes to an import that never does.
                goes_on = absolute == 0 || !layout_.IsNoReturnSlot(absolute);
                if (absolute != 0 && goes_on && !speculating_) NoteCalledPointer(absolute);
                // The callee may change any register.
                address_registers = {};
                break;
            case Flow::kJumpRegister:
                break;
            case Flow::kStop:
                function_end = false;
                break;
        }
        if (!goes_on) {
            failed = speculating_ && !function_end;
            break;
        }
        Mark(offset, kFallsThrough);
        recent.Add(at);
        offset = next;
        rva = next_rva;
    }
    if (failed) {
        // Bytes that are no code, or code falling off its section: what led
        // here from the seed is no code either.
        DropRun(seed.offset, offset);
        if (speculating_) Fail();
        return;
    }
    if (!speculating_ && run_end > seed.offset)
        runs_.push_back({seed, static_cast<std::uint32_t>(run_end)});
    // Applying an effect only queues runs: effects_ stays as it is meanwhile.
    for (const Effect& e : effects_) {
        if (unit_failed_) break;
        Apply(e);
    }
}

void Tracer::TrackAddressRegisters(const ZydisDecodedInstruction& instruction, std::uint32_t offset,
                                   AddressRegisters& registers) {
    // MOV ECX,constants; FLD [ECX+8]: the read through a register that holds
    // an address in the code marks its bytes as data, as an absolute one does.
    std::uint32_t any = 0;
    for (const std::uint32_t rva : registers) any |= rva;
    if (any != 0) {
        ZydisDecodedInstruction full;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!decoder_.DecodeFull(image_.data() + offset, ExecutableRun(offset), full, operands)) {
            registers = {};
            return;
        }
        for (int i = 0; i < full.operand_count; ++i) {
            const ZydisDecodedOperand& operand = operands[i];
            if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                operand.mem.type == ZYDIS_MEMOP_TYPE_MEM &&
                operand.mem.index == ZYDIS_REGISTER_NONE &&
                operand.mem.segment != ZYDIS_REGISTER_FS &&
                operand.mem.base >= ZYDIS_REGISTER_EAX && operand.mem.base <= ZYDIS_REGISTER_EDI) {
                const std::uint32_t base =
                    registers[static_cast<std::size_t>(operand.mem.base - ZYDIS_REGISTER_EAX)];
                const std::uint32_t size = MemoryOperandSize(full, operands);
                if (base != 0 && size > 0) {
                    const auto address =
                        base - 1 + static_cast<std::uint32_t>(operand.mem.disp.value);
                    effects_.push_back({offset, address, size, Effect::kDataRead});
                }
            }
        }
        for (int i = 0; i < full.operand_count; ++i) {
            const ZydisDecodedOperand& operand = operands[i];
            if (operand.type != ZYDIS_OPERAND_TYPE_REGISTER ||
                (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0)
                continue;
            const ZydisRegister wide =
                ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, operand.reg.value);
            if (wide >= ZYDIS_REGISTER_EAX && wide <= ZYDIS_REGISTER_EDI)
                registers[static_cast<std::size_t>(wide - ZYDIS_REGISTER_EAX)] = 0;
        }
    }
    // MOV r32,imm32 (B8+r) with an address in the code; where the image has
    // relocations, only a relocated one.
    const auto& raw = instruction.raw;
    if (instruction.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT || (instruction.opcode & 0xF8) != 0xB8 ||
        instruction.operand_width != 32 || raw.imm[0].size != 32)
        return;
    const std::uint32_t value = static_cast<std::uint32_t>(raw.imm[0].value.u);
    const auto rva = layout_.RvaOfAddress(value);
    if (!rva || CodeOffset(*rva) < 0) return;
    if (has_relocations_ && !Has(offset + raw.imm[0].offset, kRelocStart)) return;
    registers[static_cast<std::size_t>(instruction.opcode & 7)] = *rva + 1;
}

void Tracer::NoteCalledPointer(std::uint32_t slot_rva) {
    // CALL [slot] where the slot holds a code address: a function pointer
    // the code really calls, a better lead than a dword found by scanning.
    const std::int64_t slot = layout_.FileOffset(slot_rva);
    if (slot < 0 || !IsCodeAddressAt(slot)) return;
    const auto target = layout_.RvaOfAddress(DWordAt(slot));
    if (target) called_pointers_.push_back({static_cast<std::uint32_t>(slot), *target});
}

void Tracer::DropRun(std::int64_t from, std::int64_t to) {
    // Every start of the dropped part stays marked as tried, so that no other
    // seed decodes there again.
    bool dropped = false;
    for (std::int64_t i = from; i < to; ++i) {
        if (Has(i, kStart)) {
            Mark(i, kRejected);
            dropped = true;
        }
        Clear(i, kCode | kFallsThrough | kReturns | kSpeculative | kUnit);
    }
    if (dropped) ++stats_.dropped_runs;
}

void Tracer::Apply(const Effect& effect) {
    switch (effect.kind) {
        case Effect::kBranch: {
            Push(effect.rva);
            const std::int64_t target = CodeOffset(effect.rva);
            if (target >= 0) AddLink({effect.offset, 0, static_cast<std::uint32_t>(target)});
            break;
        }
        case Effect::kCall:
            AddCall(effect.offset, effect.size, effect.rva);
            break;
        case Effect::kReturn:
            MarkReturns(effect.offset);
            break;
        case Effect::kDataRead:
            AddDataRead(effect.rva, effect.size, effect.offset);
            break;
        case Effect::kTableRead:
            AddDataRead(effect.rva, effect.size, effect.offset);
            if (const std::int64_t start = CodeOffset(effect.rva); start >= 0 && !speculating_)
                table_reads_.push_back({start, effect.offset, 0});
            break;
        case Effect::kJumpTable:
            ReadJumpTable(effect.rva, effect.size, effect.offset);
            break;
        case Effect::kHandler:
            FollowHandler(effect.rva);
            break;
        case Effect::kPushedCode:
            Push(effect.rva);
            break;
        case Effect::kHandsOn:
            handed_on_.push_back({effect.offset, effect.rva});
            break;
    }
}

void Tracer::AddLink(Link link) {
    if (Has(link.target, kReturns)) {
        if (link.IsCall()) {
            EnableFallThrough(link.source, link.next_rva);
        } else {
            MarkReturns(link.source);
        }
        return;
    }
    Mark(link.target, kLinked);
    std::uint32_t& head = link_heads_[link.target];
    link.next = head;
    links_.push_back(link);
    head = static_cast<std::uint32_t>(links_.size());
}

void Tracer::AddCall(std::uint32_t call, std::uint32_t next_rva, std::uint32_t callee_rva) {
    const std::int64_t callee = CodeOffset(callee_rva);
    if (callee < 0) {
        if (speculating_) Fail();
        return;
    }
    // A callee that takes its return address off the stack (to step over an
    // inline string, say) does not come back to the byte after the call, but
    // to a place further on that only running it tells: the caller is taken
    // to go on from there, and so to return.
    ZydisDecodedInstruction first;
    if (DecodeAt(callee, first) && EffectOf(first).takes_return_address) {
        Push(callee_rva);
        MarkReturns(call);
        return;
    }
    Push(callee_rva);
    if (unit_failed_) return;
    AddLink({call, next_rva, static_cast<std::uint32_t>(callee)});
}

void Tracer::EnableFallThrough(std::uint32_t call, std::uint32_t next_rva) {
    if (Has(call, kFallsThrough) || !Has(call, kStart)) return;
    Mark(call, kFallsThrough);
    const std::int64_t next = CodeOffset(next_rva);
    if (next >= 0 && Has(next, kStart)) {
        if (Has(next, kReturns)) returns_work_.push_back(call);
        return;
    }
    Push(next_rva);
}

void Tracer::MarkReturns(std::uint32_t offset) {
    // From a RET back along every way that leads to it: the instruction
    // before, when its flow goes on; branches to it; calls of it.
    returns_work_.push_back(offset);
    while (!returns_work_.empty()) {
        const std::uint32_t at = returns_work_.back();
        returns_work_.pop_back();
        if (Has(at, kReturns) || !Has(at, kStart)) continue;
        Mark(at, kReturns);
        for (std::int64_t before = std::int64_t{at} - 1;
             before >= 0 && before > std::int64_t{at} - 1 - kMaxInstructionLength; --before) {
            const ByteState state = State(before);
            if ((state & kStart) != 0) {
                if ((state & (kFallsThrough | kReturns)) == kFallsThrough)
                    returns_work_.push_back(static_cast<std::uint32_t>(before));
                break;
            }
            if ((state & kInside) == 0) break;
        }
        if (!Has(at, kLinked)) continue;
        for (std::uint32_t next = link_heads_.Find(at); next != 0;) {
            const Link link = links_[next - 1];
            next = link.next;
            if (link.IsCall()) {
                EnableFallThrough(link.source, link.next_rva);
            } else {
                returns_work_.push_back(link.source);
            }
        }
    }
}

void Tracer::AddDataRead(std::uint32_t rva, std::uint32_t width, std::uint32_t reader) {
    const std::int64_t start = CodeOffset(rva);
    if (start < 0) return;  // only data inside code matters
    data_reads_.push_back({start, reader, width});
    for (std::int64_t i = start; i < start + width && i < Size(); ++i) {
        // Speculative code whose reads land on code is no code; other code
        // that turns out to be data is dropped once the code is followed.
        if (Has(i, kCode)) {
            if (speculating_) Fail();
            data_on_code_ = true;
        }
        Mark(i, kData);
    }
}

void Tracer::ReadJumpTable(std::uint32_t table_rva, std::uint32_t entries, std::uint32_t jump) {
    // With a guard the table's length is known. Without one, where the image
    // has relocations each entry is a relocated field, which tells where the
    // table ends; in an image without relocations nothing does, and no entry
    // is read. Entries already read (a table two jumps share) end the
    // reading as well.
    const bool guarded = entries > 0;
    if (!guarded && !has_relocations_) return;
    const std::uint32_t count = guarded ? entries : kMaxJumpTableEntries;
    for (std::uint32_t entry = 0; entry < count; ++entry) {
        const std::uint32_t rva = table_rva + 4u * entry;
        const std::int64_t offset = layout_.FileOffset(rva);
        if (offset < 0 || offset + 4 > Size()) return;
        if (table_entries_read_.empty()) table_entries_read_.resize(image_.size());
        if (table_entries_read_[static_cast<std::size_t>(offset)]) return;
        if (!guarded && !Has(offset, kRelocStart)) return;
        table_entries_read_[static_cast<std::size_t>(offset)] = true;
        if (speculating_) table_entries_added_.push_back(static_cast<std::uint32_t>(offset));
        AddDataRead(rva, 4, jump);
        const auto target = layout_.RvaOfAddress(DWordAt(offset));
        const std::int64_t target_offset = target ? CodeOffset(*target) : -1;
        if (target_offset < 0) {
            if (!guarded) return;
            if (speculating_) Fail();
            continue;
        }
        Push(*target);
        AddLink({jump, 0, static_cast<std::uint32_t>(target_offset)});
    }
}

void Tracer::MarkTables() {
    // Tables are walked from the lowest start on, and no byte twice: a table
    // ends where the one before it ended at the latest. Each call walks every
    // table read so far afresh, as the code reached since may end them earlier.
    std::sort(table_reads_.begin(), table_reads_.end(),
              [](const DataRead& a, const DataRead& b) { return a.start < b.start; });
    regions_.clear();
    std::int64_t covered = 0;
    for (const DataRead& read : table_reads_) {
        const std::int64_t from = std::max(read.start, covered);
        std::int64_t end = from;
        const std::int64_t limit = read.start + kMaxTableLength;
        while (end < limit && Has(end, kExecutable) && !Has(end, kCode)) {
            Mark(end, kData);
            ++end;
        }
        if (end > from)
            regions_.push_back({from, read.reader, static_cast<std::uint32_t>(end - from)});
        covered = std::max(covered, end);
    }
}

std::vector<std::uint32_t> Tracer::RunsThroughData() const {
    // Runs marked as code before a read showed that their bytes are data.
    // A read counts only while its own run is not one of them: a run that
    // decodes a jump table reads the code after it, and that code is not
    // the one to refuse.
    if (!data_on_code_) return {};
    std::vector<KeptRun> runs = runs_;
    std::sort(runs.begin(), runs.end(),
              [](const KeptRun& a, const KeptRun& b) { return a.seed.offset < b.seed.offset; });
    std::vector<DataRead> reads = data_reads_;
    reads.insert(reads.end(), regions_.begin(), regions_.end());
    std::sort(reads.begin(), reads.end(),
              [](const DataRead& a, const DataRead& b) { return a.start < b.start; });
    std::uint32_t widest = 0;
    for (const DataRead& read : reads) widest = std::max(widest, read.width);
    auto run_of = [&](std::int64_t offset) -> std::int64_t {
        const auto after = std::upper_bound(
            runs.begin(), runs.end(), offset,
            [](std::int64_t value, const KeptRun& run) { return value < run.seed.offset; });
        if (after == runs.begin() || offset >= (after - 1)->end) return -1;
        return after - 1 - runs.begin();
    };
    std::vector<bool> refused(runs.size(), false);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<bool> next(runs.size(), false);
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const KeptRun& run = runs[r];
            auto read = std::lower_bound(
                reads.begin(), reads.end(), std::int64_t{run.seed.offset} - widest,
                [](const DataRead& a, std::int64_t start) { return a.start < start; });
            for (; read != reads.end() && read->start < run.end && !next[r]; ++read) {
                if (read->start + read->width <= run.seed.offset) continue;
                const std::int64_t reader = run_of(read->reader);
                if (reader >= 0 && refused[static_cast<std::size_t>(reader)]) continue;
                for (std::int64_t i = std::max<std::int64_t>(read->start, run.seed.offset);
                     i < std::min<std::int64_t>(read->start + read->width, run.end); ++i) {
                    if (Has(i, kCode)) {
                        next[r] = true;
                        break;
                    }
                }
            }
        }
        if (next == refused) break;
        refused = std::move(next);
    }
    std::vector<std::uint32_t> offsets;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (refused[r]) offsets.push_back(runs[r].seed.offset);
    }
    return offsets;
}

void Tracer::DropRuns(const std::vector<std::uint32_t>& seeds) {
    // The bytes stay data, and each run is dropped as any run that meets data.
    // `seeds` is sorted, as RunsThroughData gives them.
    for (const KeptRun& run : runs_) {
        if (std::binary_search(seeds.begin(), seeds.end(), run.seed.offset))
            DropRun(run.seed.offset, run.end);
    }
}

bool Tracer::TrySpeculative(std::uint32_t rva, bool trial) {
    ++stats_.speculative_tries;
    speculating_ = true;
    unit_failed_ = false;
    journal_.clear();
    links_before_unit_ = links_.size();
    handed_on_before_unit_ = handed_on_.size();
    table_entries_added_.clear();
    const std::size_t reads_before = data_reads_.size();
    Push(rva);
    Drain();
    if (trial && !unit_failed_) {
        trial_reads_.insert(trial_reads_.end(), data_reads_.begin() + reads_before,
                            data_reads_.end());
    }
    if (unit_failed_ || trial) {
        work_.clear();
        returns_work_.clear();
        for (auto entry = journal_.rbegin(); entry != journal_.rend(); ++entry)
            states_[static_cast<std::size_t>(entry->first - window_start_)] = entry->second;
        data_reads_.resize(reads_before);
        handed_on_.resize(handed_on_before_unit_);
        // Each link added went to the front of its target's list.
        while (links_.size() > links_before_unit_) {
            link_heads_[links_.back().target] = links_.back().next;
            links_.pop_back();
        }
        for (const std::uint32_t entry : table_entries_added_) table_entries_read_[entry] = false;
    } else {
        ++stats_.speculative_kept;
        speculating_ = false;
        for (const auto& [at, old] : journal_)
            states_[static_cast<std::size_t>(at - window_start_)] &=
                static_cast<ByteState>(~(kUnit | kJournalled));
    }
    const bool kept = !unit_failed_;
    speculating_ = false;
    unit_failed_ = false;
    return kept;
}

bool Tracer::IsCodeAddressAt(std::int64_t offset) const {
    const ByteReader reader(image_);
    if (!reader.Has(offset, 4)) return false;
    const std::uint64_t value = reader.DWord(offset);
    const auto rva = layout_.RvaOfAddress(value);
    return rva && CodeOffset(*rva) >= 0;
}

bool Tracer::LooksLikeText(std::int64_t offset) const {
    // Printable ASCII or Latin-1 up to a NUL, two characters at least; code
    // gets there too, but only where the NUL ends an address ("xx xx 40 00").
    const ByteReader reader(image_);
    for (std::int64_t length = 0; length < kLongestString && reader.Has(offset + length, 1);
         ++length) {
        const std::uint8_t byte = reader.Byte(offset + length);
        if (byte == 0) {
            if (length < 2) return false;
            if (length < 3) return true;
            const auto rva = layout_.RvaOfAddress(reader.DWord(offset + length - 3));
            return !rva || layout_.FileOffset(*rva) < 0;
        }
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return false;
}

bool Tracer::LooksLikeString(std::int64_t offset) const {
    // Text, and none of the bytes from 80 to BF that code is full of (MOV,
    // LEA, TEST, ModR/M bytes of a register and memory) but for 9B, the
    // closing quote: PUSH EBP; MOV EBP,ESP; PUSH 0 (55 8B EC 6A 00) is text.
    if (!LooksLikeText(offset)) return false;
    const ByteReader reader(image_);
    for (std::int64_t at = offset; reader.Has(at, 1) && reader.Byte(at) != 0; ++at) {
        const std::uint8_t byte = reader.Byte(at);
        if (byte >= 0x80 && byte < 0xC0 && byte != 0x9B) return false;
    }
    return true;
}

bool Tracer::IsImplausibleUnitStart(std::int64_t offset, const Table& table) const {
    // A function does not begin with an entry of a table of code addresses
    // (a VMT that an object points at).
    if (offset % 4 == 0 && IsCodeAddressAt(offset)) return true;
    // Nor with ADD [EAX],AL: two zero bytes are padding or data.
    if (const ByteReader reader(image_); reader.Has(offset, 2) && reader.Word(offset) == 0)
        return true;
    if (table.pointer < 0) return false;
    // Nor right after the table of addresses that points at it, when the
    // table's first entry does (a table of strings, the strings after it),
    // or when it is text.
    if (offset == table.end && (table.pointer == table.start || LooksLikeText(offset))) return true;
    if (table.pointer == table.start) return false;
    // Nor right after the NUL that ends what the entry before points at: the
    // next string of a table of strings laid out one after the other.
    const auto previous_rva = layout_.RvaOfAddress(DWordAt(table.pointer - 4));
    const std::int64_t previous = previous_rva ? CodeOffset(*previous_rva) : -1;
    if (previous < 0 || previous >= offset - 1 || offset - previous > kLongestString) return false;
    const auto* begin = image_.data() + previous;
    const auto* end = image_.data() + offset - 1;
    return *end == 0 && std::find(begin, end, std::uint8_t{0}) == end;
}

bool Tracer::RunsIntoNextEntry(Seed seed, std::int64_t start, std::int64_t end) {
    // The dword after the unit's own address in the file points at bytes
    // this run decodes through: a table of pointers to one block after the
    // other (strings), not to functions, which end before the next begins.
    // That next address is no function either.
    const std::int64_t next = next_entry_;
    const bool into = next > start && next < end;
    const bool onto = next == start && start != seed.offset;
    if (!into && !onto) return false;
    if (collecting_not_functions_) not_functions_.push_back(static_cast<std::uint32_t>(next));
    return true;
}

bool Tracer::IsAlignmentPadding(std::int64_t from, std::int64_t to) const {
    // The one-instruction fillers that compilers align functions with:
    // NOP, MOV EAX,EAX, LEA EAX,[EAX+0].
    static constexpr std::array<std::uint8_t, 3> kFillers[] = {
        {0x90, 0, 0}, {0x8B, 0xC0, 0}, {0x8D, 0x40, 0x00}};
    const std::int64_t length = to - from;
    if (length < 1 || length > 3 || !ByteReader(image_).Has(from, length)) return false;
    const auto& filler = kFillers[length - 1];
    return std::equal(filler.begin(), filler.begin() + length, image_.data() + from);
}

bool Tracer::CutsACodeAddress(std::int64_t start, std::int64_t end) const {
    // The aligned dwords that the scan takes for addresses (a VMT's entries, a
    // table of pointers) are whole operands where code holds them; an
    // instruction that holds only a part of one decodes a table as code.
    // Two kinds of dword are code all the same: one that names a byte inside
    // an instruction of the code, and one made of an instruction's last byte
    // and the padding that aligns the next function (C3 8D 40 00 is a RET
    // and LEA EAX,[EAX+0], and an address near 00400000).
    for (std::int64_t at = (start - 3) & ~std::int64_t{3}; at < end; at += 4) {
        if (at + 4 <= start || (at >= start && at + 4 <= end)) continue;
        if (!IsCodeAddressAt(at) || (at < end && IsAlignmentPadding(end, at + 4))) continue;
        const std::int64_t target = CodeOffset(*layout_.RvaOfAddress(DWordAt(at)));
        if (!Has(target, kInside)) return true;
    }
    return false;
}

bool Tracer::StoresAnAddress(std::int64_t at) const {
    // PUSH imm32 or MOV [mem],imm32 whose immediate is the dword at `at`: code
    // that hands an address on (a callback, say). A MOV reg,imm32 more often
    // loads the base of data that the next instructions read.
    std::int64_t owner = at;
    while (owner > at - kMaxInstructionLength && !Has(owner, kStart)) --owner;
    for (std::int64_t i = at + 1; i < at + 4; ++i) {
        if (!Has(i, kInside)) return false;
    }
    ZydisDecodedInstruction instruction;
    if (!Has(owner, kStart) || !DecodeAt(owner, instruction) || owner + instruction.length < at + 4)
        return false;
    const auto& raw = instruction.raw;
    if (raw.imm[0].size != 32 || owner + raw.imm[0].offset != at ||
        instruction.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT)
        return false;
    return instruction.opcode == 0x68 || (instruction.opcode == 0xC7 && raw.modrm.mod != 3);
}

void Tracer::Speculate() {
    // Every aligned dword of the file whose value is an address in an
    // executable section not yet known as code or data. Those outside the
    // code or in tables the code reads come first; then those in bytes not
    // known yet, which the code found so far may turn into instructions; of
    // the dwords inside instructions, only the addresses that code stores.
    //
    // Twice: a first round tries each unit alone and keeps only the data its
    // code reads, so that in the second a unit that decodes another's
    // constants as code fails, whichever address the scan met first.
    speculation_budget_ =
        stats_.decodes + 2 * (static_cast<std::int64_t>(states_.size()) + kSpeculationAllowance);
    std::uint32_t low = UINT32_MAX;
    std::uint32_t high = 0;
    for (const auto& section : layout_.sections) {
        if (!section.executable) continue;
        low = std::min(low, section.rva);
        high = std::max(high, section.rva + section.size);
    }
    if (low >= high) return;
    // The file is scanned once; few of its dwords point into the code, and
    // fewer at bytes not known yet: only those can start a unit.
    struct Found {
        std::uint32_t at;
        std::uint32_t rva;
        std::int64_t next_entry;  // the code address in the dword after, or -1
        Table table;
    };
    std::vector<Found> found;
    const ByteReader reader(image_);
    const int width = layout_.pe32_plus ? 8 : 4;
    auto scanned_address = [&](std::int64_t at) -> std::int64_t {
        if (!reader.Has(at, width)) return -1;
        std::uint64_t value = reader.DWord(at);
        if (width == 8) value |= std::uint64_t{DWordAt(at + 4)} << 32;
        if (value - layout_.image_base < low || value - layout_.image_base >= high) return -1;
        return static_cast<std::int64_t>(value - layout_.image_base);
    };
    std::int64_t seeds = 0;
    std::int64_t table_start = -1;  // of the run of addresses `at` is in
    std::size_t table_first_found = 0;
    const auto near_base = static_cast<std::uint32_t>(layout_.image_base + low);
    for (std::int64_t at = 0; reader.Has(at, width); at += 4) {
        // Outside a run of addresses only a dword that may be one matters.
        if (table_start < 0 && width == 4) {
            at = NextDWordNear(image_, at, near_base, high - low);
            if (!reader.Has(at, width)) break;
        }
        const std::int64_t rva = scanned_address(at);
        if (rva < 0) {
            // The run of addresses before ends here.
            for (std::size_t k = table_first_found; k < found.size(); ++k) found[k].table.end = at;
            table_first_found = found.size();
            table_start = -1;
            continue;
        }
        ++seeds;
        if (table_start < 0) table_start = at;
        const std::int64_t offset = CodeOffset(static_cast<std::uint32_t>(rva));
        if (offset < 0 || Has(offset, kCode | kNoCode | kRejected)) continue;
        const std::int64_t next_rva = scanned_address(at + 4);
        const std::int64_t next_entry =
            next_rva < 0 ? -1 : CodeOffset(static_cast<std::uint32_t>(next_rva));
        found.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(rva),
                         next_entry, Table{at, table_start, -1}});
    }
    for (std::size_t k = table_first_found; k < found.size(); ++k)
        found[k].table.end = static_cast<std::int64_t>(found[k].at) + 4;
    stats_.speculative_seeds = seeds;
    // What the code reads as something other than one address (a double, a
    // record, the middle of a wider read) holds no address, however alike.
    std::vector<DataRead> reads = data_reads_;
    std::sort(reads.begin(), reads.end(),
              [](const DataRead& a, const DataRead& b) { return a.start < b.start; });
    auto read_as_other_than_an_address = [&](std::int64_t at) {
        auto read =
            std::lower_bound(reads.begin(), reads.end(), at - kWidestRead,
                             [](const DataRead& r, std::int64_t start) { return r.start < start; });
        for (; read != reads.end() && read->start < at + width; ++read) {
            const bool overlaps = read->start + read->width > at;
            if (overlaps && (read->start != at || read->width != static_cast<std::uint32_t>(width)))
                return true;
        }
        return false;
    };
    enum class Pass { kOutsideCode, kUnknown, kInsideCode };
    for (const bool trial : {true, false}) {
        // The pointers that reached code calls through come first.
        for (const Seed& pointer : called_pointers_) {
            const std::int64_t offset = CodeOffset(pointer.rva);
            if (offset < 0 || Has(offset, kCode | kNoCode | kRejected)) continue;
            if (IsImplausibleUnitStart(offset, Table{})) continue;
            if (stats_.decodes >= speculation_budget_) return;
            next_entry_ = -1;
            TrySpeculative(pointer.rva, trial);
        }
        for (const Pass pass : {Pass::kOutsideCode, Pass::kUnknown, Pass::kInsideCode}) {
            for (const auto& [at, rva, next_entry, table] : found) {
                const std::int64_t offset = CodeOffset(rva);
                if (offset < 0 || Has(offset, kCode | kNoCode | kRejected)) continue;
                const ByteState where = State(at);
                const bool outside = (where & kExecutable) == 0 || (where & kNoCode) != 0;
                const bool inside = (where & kCode) != 0;
                const bool in_pass = pass == Pass::kOutsideCode ? outside
                                     : pass == Pass::kUnknown   ? !outside && !inside
                                                                : inside && StoresAnAddress(at);
                if (!in_pass) continue;
                if ((where & kData) != 0 && read_as_other_than_an_address(at)) continue;
                // In bytes nobody reads, a lone dword that looks like an
                // address is as likely part of a constant or an immediate.
                if (pass == Pass::kUnknown && table.end - table.start < 8) continue;
                if (IsImplausibleUnitStart(offset, table)) continue;
                // Nor in the code section at a string: a table of strings.
                if (pass != Pass::kOutsideCode && LooksLikeString(offset)) continue;
                if (!trial && std::binary_search(not_functions_.begin(), not_functions_.end(),
                                                 static_cast<std::uint32_t>(offset)))
                    continue;
                if (stats_.decodes >= speculation_budget_) return;
                next_entry_ = next_entry;
                const bool kept = TrySpeculative(rva, trial);
                // A unit that fails right before the next entry's address
                // makes that address no function either.
                if (trial && !kept && next_entry_ > offset && next_entry_ - offset <= 64)
                    not_functions_.push_back(static_cast<std::uint32_t>(next_entry_));
            }
        }
        // The addresses that code hands on, including the code kept meanwhile.
        for (std::size_t i = 0; i < handed_on_.size(); ++i) {
            const Seed handed = handed_on_[i];
            const std::int64_t offset = CodeOffset(handed.rva);
            if (offset < 0 || Has(offset, kCode | kNoCode | kRejected)) continue;
            const std::uint8_t first = image_[handed.offset];
            if ((first & 0xF8) == 0xB8 && !PassesToACall(handed.offset, first & 7)) continue;
            if (IsImplausibleUnitStart(offset, Table{})) continue;
            if (!trial && std::binary_search(not_functions_.begin(), not_functions_.end(),
                                             static_cast<std::uint32_t>(offset)))
                continue;
            if (stats_.decodes >= speculation_budget_) return;
            next_entry_ = -1;
            TrySpeculative(handed.rva, trial);
        }
        if (trial) {
            KeepTrialReads();
            std::sort(not_functions_.begin(), not_functions_.end());
            collecting_not_functions_ = false;
        }
    }
}

void Tracer::KeepTrialReads() {
    for (const DataRead& read : trial_reads_) {
        bool on_code = false;
        for (std::int64_t i = read.start; i < read.start + read.width; ++i)
            on_code = on_code || Has(i, kCode);
        if (on_code) continue;
        data_reads_.push_back(read);
        for (std::int64_t i = read.start; i < read.start + read.width; ++i) Mark(i, kData);
    }
    trial_reads_ = {};
}

void Tracer::FollowNamedCode(const StructureFindings& structures) {
    for (const std::uint32_t rva : layout_.entry_rvas) Push(rva);
    for (const std::uint32_t rva : structures.code) Push(rva);
    Drain();
    // Tables the reached code reads are data, not code for the next seeds.
    MarkTables();
    const ByteReader reader(image_);
    for (const auto& field : layout_.relocations) {
        if (!field.holds_address || !reader.Has(field.offset, field.width)) continue;
        std::uint64_t value = reader.DWord(field.offset);
        if (field.width == 8) value |= std::uint64_t{DWordAt(field.offset + 4)} << 32;
        if (const auto rva = layout_.RvaOfAddress(value)) Push(*rva);
    }
    Drain();
    MarkTables();
}

void Tracer::Restart() {
    // Back to what the file says before any code is followed.
    MarkSections();
    MarkRelocations();
    for (const RvaSpan& span : structure_spans_) MarkStructure(span);
    for (const std::uint32_t offset : refused_) Mark(offset, kRejected);
    data_on_code_ = false;
    work_.clear();
    returns_work_.clear();
    link_heads_ = OffsetMap{};
    links_.clear();
    data_reads_.clear();
    table_reads_.clear();
    regions_.clear();
    runs_.clear();
    table_entries_read_.clear();
    called_pointers_.clear();
    handed_on_.clear();
}

StructureFindings Tracer::ReadCompilerStructures() {
    delphi_ = FindDelphiStructures(view_, decoder_);
    StructureFindings findings = delphi_.findings;
    // The unwind tables name functions that no address in the file names;
    // the method tables in the data hold addresses, which relocations name.
    findings.Add(FindGccStructures(view_));
    if (layout_.relocations.empty()) findings.Add(FindSharedVtables(view_));
    // Tables are marked once, however many structures share them.
    std::sort(findings.tables.begin(), findings.tables.end(),
              [](const RvaSpan& a, const RvaSpan& b) { return a.rva < b.rva; });
    std::uint64_t marked_to = 0;
    for (const RvaSpan& table : findings.tables) {
        const std::uint64_t end = std::uint64_t{table.rva} + table.size;
        if (end <= marked_to) continue;
        const auto from = static_cast<std::uint32_t>(std::max<std::uint64_t>(table.rva, marked_to));
        structure_spans_.push_back({from, static_cast<std::uint32_t>(end - from)});
        marked_to = end;
    }
    for (const RvaSpan& span : structure_spans_) MarkStructure(span);
    return findings;
}

bool Tracer::MarkStructure(RvaSpan span) {
    // A table over code already reached is no table: the code stays.
    const std::int64_t start = view_.Offset(span.rva, span.size);
    if (start < 0) return false;
    for (std::int64_t i = start; i < start + span.size; ++i) {
        if (Has(i, kCode)) return false;
    }
    for (std::int64_t i = start; i < start + span.size; ++i) Mark(i, kStructure);
    return true;
}

void Tracer::NoteCodePushed(std::uint32_t offset, const RecentInstructions& recent) {
    // Delphi's try blocks. PUSH handler / PUSH FS:[reg] / MOV FS:[reg],ESP
    // sets up an exception frame; MOV FS:[reg],reg2 / PUSH address unlinks
    // one and pushes the code that the RET ending a finally block returns to.
    const auto from = static_cast<std::size_t>(offset);
    const auto bytes = image_.subspan(from, std::min<std::size_t>(image_.size() - from, 11));
    if (const auto handler = HandlerOfExceptionFrame(bytes)) {
        if (const auto stub = layout_.RvaOfAddress(*handler))
            effects_.push_back({offset, *stub, 0, Effect::kHandler});
        return;
    }
    if (recent.Size() == 0 || bytes.size() < 5) return;
    const auto before = static_cast<std::size_t>(recent.NewestFirst(0));
    if (!UnlinksExceptionFrame(image_.subspan(before, std::min<std::size_t>(offset - before, 3))))
        return;
    if (const auto code = layout_.RvaOfAddress(LittleEndianDWord(bytes.data() + 1)))
        effects_.push_back({offset, *code, 0, Effect::kPushedCode});
}

void Tracer::NoteAddressHandedOn(const ZydisDecodedInstruction& instruction, std::uint32_t offset) {
    // PUSH imm32, MOV r32,imm32, MOV [mem],imm32 with an address in the code.
    const auto& raw = instruction.raw;
    if (instruction.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT || raw.imm[0].size != 32 ||
        instruction.operand_width != 32 || raw.prefix_count != 0)
        return;
    const std::uint8_t opcode = instruction.opcode;
    if (opcode != 0x68 && (opcode & 0xF8) != 0xB8 && !(opcode == 0xC7 && raw.modrm.mod != 3))
        return;
    const auto rva = layout_.RvaOfAddress(static_cast<std::uint32_t>(raw.imm[0].value.u));
    if (rva && CodeOffset(*rva) >= 0) effects_.push_back({offset, *rva, 0, Effect::kHandsOn});
}

bool Tracer::PassesToACall(std::int64_t offset, std::uint8_t reg) const {
    // MOV reg,address hands the address to a call (an argument in a
    // register) when a CALL follows in the same straight-line code before
    // the register is written or read through; otherwise the address is more
    // likely the base of data.
    constexpr int kLookedAhead = 8;
    const auto wanted = static_cast<ZydisRegister>(ZYDIS_REGISTER_EAX + reg);
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!DecodeAt(offset, instruction)) return false;
    std::int64_t at = offset + instruction.length;
    for (int i = 0; i < kLookedAhead && Has(at, kStart); ++i) {
        if (!decoder_.DecodeFull(image_.data() + at, ExecutableRun(at), instruction, operands))
            return false;
        if (instruction.meta.category == ZYDIS_CATEGORY_CALL) return true;
        if (instruction.meta.branch_type != ZYDIS_BRANCH_TYPE_NONE) return false;
        for (int k = 0; k < instruction.operand_count; ++k) {
            const ZydisDecodedOperand& operand = operands[k];
            if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                (operand.mem.base == wanted || operand.mem.index == wanted))
                return false;
            if (operand.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
                ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, operand.reg.value) ==
                    wanted)
                return false;
        }
        at += instruction.length;
    }
    return false;
}

void Tracer::FollowHandler(std::uint32_t stub) {
    Push(stub);
    switch (delphi_.TailOf(view_, stub)) {
        case HandlerTail::kCode:
            Push(stub + 5);
            break;
        case HandlerTail::kClassTable: {
            std::vector<std::uint32_t> handlers;
            const auto table = delphi_.ReadClassTable(view_, stub, handlers);
            if (!table || !MarkStructure(*table)) {
                if (speculating_) Fail();
                break;
            }
            for (const std::uint32_t handler : handlers) Push(handler);
            break;
        }
        case HandlerTail::kUnknown:
            break;
    }
}

CodeMap Tracer::Run() {
    MarkSections();
    MarkRelocations();
    // What the file names as code first, with what its compiler's tables
    // name; the relocated addresses, which may also point at data, only
    // where that left bytes unknown.
    const StructureFindings structures = ReadCompilerStructures();
    FollowNamedCode(structures);
    // A run that turns out to run through data is no code, and neither is
    // what only it led to: the code is followed again without it, a few
    // times at most; what is left is dropped run by run.
    // A following decodes each byte at most once; all of them together at
    // most twice the code.
    constexpr int kMostFollowings = 4;
    std::vector<std::uint32_t> refused = RunsThroughData();
    for (int following = 1; following < kMostFollowings && !refused.empty() &&
                            stats_.decodes <= static_cast<std::int64_t>(states_.size());
         ++following) {
        refused_.insert(refused_.end(), refused.begin(), refused.end());
        Restart();
        FollowNamedCode(structures);
        refused = RunsThroughData();
    }
    DropRuns(refused);
    Speculate();

    std::int64_t instructions = 0;
    for (ByteState& state : states_) {
        state &= kFinal;
        if ((state & kStart) != 0) ++instructions;
    }
    stats_.instructions = instructions;
    std::vector<DataRead> reads = std::move(data_reads_);
    reads.insert(reads.end(), regions_.begin(), regions_.end());
    return CodeMap(window_start_, std::move(states_), std::move(reads));
}

}  // namespace

CodeMap TraceCode(std::span<const std::uint8_t> image, const PELayout& layout,
                  TraversalStats& stats) {
    return Tracer(image, layout, stats).Run();
}

}  // namespace tarvix::check
