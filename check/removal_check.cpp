#include "removal_check.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "pe_layout.h"
#include "x86_decoder.h"

namespace tarvix::check {
namespace {

// What is known of each byte of the image, as bits.
using ByteState = std::uint16_t;
enum : ByteState {
    kExecutable = 1 << 0,  // inside an executable section
    kStart = 1 << 1,       // first byte of an instruction of the reached code
    kInside = 1 << 2,      // later byte of such an instruction
    kRejected = 1 << 3,    // decoded as a start once, then given up as not code
    kData = 1 << 4,        // reached code reads it as data
    kRelocated = 1 << 5,   // a base relocation patches it
    kRelocStart = 1 << 6,  // a relocated field starts here
    kTableEntry = 1 << 7,  // an entry of a jump table already read
    kQueued = 1 << 8,      // waiting in the work list
};

constexpr int kMaxInstructionLength = 15;
// Jump tables longer than this are read no further.
constexpr int kMaxJumpTableEntries = 4096;
// Local decoding: how many decodings, started 1, 2, ... bytes before the x87
// instruction, are tried; how many of them must agree; how much more weight
// the agreeing ones need than the others.
constexpr int kLocalStarts = 32;
constexpr int kLocalMinAgreeing = 3;
constexpr int kLocalAgreeingPerDisagreeing = 3;

bool IsEscape(std::uint8_t byte) {
    return (byte & 0xF8) == 0xD8;
}

bool EndsFlow(const ZydisDecodedInstruction& instruction) {
    switch (instruction.meta.category) {
        case ZYDIS_CATEGORY_RET:
        case ZYDIS_CATEGORY_UNCOND_BR:
            return true;
        default:
            return instruction.mnemonic == ZYDIS_MNEMONIC_HLT ||
                   instruction.mnemonic == ZYDIS_MNEMONIC_UD0 ||
                   instruction.mnemonic == ZYDIS_MNEMONIC_UD1 ||
                   instruction.mnemonic == ZYDIS_MNEMONIC_UD2;
    }
}

// Instructions with a memory operand that touch no memory.
bool ReadsMemory(const ZydisDecodedInstruction& instruction) {
    switch (instruction.mnemonic) {
        case ZYDIS_MNEMONIC_LEA:
        case ZYDIS_MNEMONIC_NOP:
        case ZYDIS_MNEMONIC_PREFETCH:
        case ZYDIS_MNEMONIC_PREFETCHNTA:
        case ZYDIS_MNEMONIC_PREFETCHT0:
        case ZYDIS_MNEMONIC_PREFETCHT1:
        case ZYDIS_MNEMONIC_PREFETCHT2:
        case ZYDIS_MNEMONIC_PREFETCHW:
            return false;
        default:
            return true;
    }
}

// What a decoded instruction asks of the traversal once its run is kept: a
// branch target to follow, data to mark, a jump table to read. Offsets fit in
// 32 bits: the check takes no image of 4 GiB or more.
struct Effect {
    enum Kind : std::uint8_t { kCall, kBranch, kDataRead, kTableRead, kJumpTable };
    std::uint32_t offset;  // of the instruction
    std::uint32_t rva;     // of the target, the data or the table
    Kind kind;
    std::uint8_t width;  // of the data read
};

struct DataRead {
    std::int64_t start = 0;
    std::int64_t reader = 0;
    std::uint8_t width = 0;
};

Judgement Only(Verdict verdict) {
    Judgement judgement;
    judgement.verdict = verdict;
    return judgement;
}

struct DataRegion {
    std::int64_t start;
    std::int64_t end;
    std::int64_t reader;
};

// An indexed read names a table's start, not its length: the table is taken to
// run to the next instruction of the reached code, at most this far.
constexpr std::int64_t kMaxTableLength = 4096;

struct Seed {
    std::uint32_t offset;
    std::uint32_t rva;
};

}  // namespace

class RemovalCheck::Impl {
public:
    Impl(std::span<const std::uint8_t> image, PELayout layout)
        : image_(image), layout_(std::move(layout)), decoder_(layout_.pe32_plus) {
        // Only the executable sections' bytes need a state: the window from
        // the first to the end of the last.
        std::int64_t low = Size();
        std::int64_t high = 0;
        for (const auto& section : layout_.sections) {
            if (!section.executable) continue;
            low = std::min(low, section.file_offset);
            high = std::max(high, section.file_offset + std::int64_t{section.size});
        }
        window_start_ = std::min(low, high);
        state_size_ = std::max<std::int64_t>(high - window_start_, 0);
        // calloc: a large zeroed block comes straight from fresh pages, with
        // no pass to clear it.
        state_.reset(static_cast<ByteState*>(
            std::calloc(static_cast<std::size_t>(state_size_) + 1, sizeof(ByteState))));
        if (!state_) throw std::bad_alloc();
        MarkSections();
        MarkRelocations();
        // What the file names as code first; the relocated addresses, which
        // may also point at data, only where that left bytes unknown.
        for (const std::uint32_t rva : layout_.entry_rvas) Push(rva);
        Drain();
        // Tables the reached code reads are data, not code for the next seeds.
        MarkTables();
        for (const auto& field : layout_.relocations) {
            if (!field.holds_address) continue;
            const auto rva = layout_.RvaOfAddress(ReadAddress(field.offset, field.width));
            if (rva) Push(*rva);
        }
        Drain();
        MarkTables();
        // One read per place and width is enough to name a reader.
        std::sort(data_reads_.begin(), data_reads_.end(), [](const DataRead& a, const DataRead& b) {
            return std::tie(a.start, a.width, a.reader) < std::tie(b.start, b.width, b.reader);
        });
        data_reads_.erase(std::unique(data_reads_.begin(), data_reads_.end(),
                                      [](const DataRead& a, const DataRead& b) {
                                          return a.start == b.start && a.width == b.width;
                                      }),
                          data_reads_.end());
        // The flags now say all; the layout's lists are no longer needed.
        layout_.relocations = {};
        layout_.entry_rvas = {};
        work_ = {};
        effects_ = {};
    }

    Judgement Judge(std::int64_t x87_start, std::int64_t fwait) const;
    Verdict JudgeLocally(std::int64_t x87_start, std::int64_t fwait) const {
        return DecideLocally(x87_start, fwait);
    }
    const TraversalStats& Stats() const { return stats_; }

private:
    std::int64_t Size() const { return static_cast<std::int64_t>(image_.size()); }
    bool InWindow(std::int64_t offset) const {
        return offset >= window_start_ && offset - window_start_ < state_size_;
    }
    // Bytes outside the window are not executable and have no other state
    // that matters: marks there are dropped.
    ByteState State(std::int64_t offset) const {
        return InWindow(offset) ? state_[static_cast<std::size_t>(offset - window_start_)] : 0;
    }
    void Mark(std::int64_t offset, ByteState bits) {
        if (InWindow(offset)) state_[static_cast<std::size_t>(offset - window_start_)] |= bits;
    }
    void Clear(std::int64_t offset, ByteState bits) {
        if (InWindow(offset))
            state_[static_cast<std::size_t>(offset - window_start_)] &=
                static_cast<ByteState>(~bits);
    }
    // How many bytes from `offset` on are executable, up to the longest instruction.
    std::int64_t ExecutableRun(std::int64_t offset) const {
        std::int64_t count = 0;
        while (count < kMaxInstructionLength && offset + count < Size() &&
               (State(offset + count) & kExecutable) != 0)
            ++count;
        return count;
    }
    bool DecodeAt(std::int64_t offset, ZydisDecodedInstruction& instruction) const {
        return decoder_.Decode(image_.data() + offset, ExecutableRun(offset), instruction);
    }
    std::uint64_t ReadAddress(std::int64_t offset, int width) const {
        const ByteReader reader(image_);
        if (!reader.Has(offset, width)) return 0;
        std::uint64_t value = reader.DWord(offset);
        if (width == 8) value |= std::uint64_t{reader.DWord(offset + 4)} << 32;
        return value;
    }

    void MarkSections();
    void MarkRelocations();
    void Push(std::uint32_t rva);
    void Drain();
    void FollowRun(Seed seed);
    void AddEffects(const ZydisDecodedInstruction& instruction, std::uint32_t offset,
                    std::uint32_t rva);
    void Undo(std::int64_t from, std::int64_t to);
    void Apply(const Effect& effect);
    void ReadJumpTable(std::uint32_t table_rva, std::int64_t reader);
    void MarkTables();
    void AddDataRead(std::uint32_t rva, int width, std::int64_t reader);

    std::int64_t OwnerOf(std::int64_t offset) const;
    std::optional<DataRead> DataReadAt(std::int64_t start, std::int64_t end) const;
    bool IsX87EndingAt(std::int64_t start, std::int64_t end) const;
    Verdict DecideLocally(std::int64_t x87_start, std::int64_t fwait) const;
    Judgement Against(Verdict verdict, std::int64_t other) const {
        return {verdict, other, decoder_.Text(image_.data() + other, Size() - other)};
    }

    std::span<const std::uint8_t> image_;
    PELayout layout_;
    std::int64_t window_start_ = 0;
    struct Free {
        void operator()(ByteState* p) const { std::free(p); }
    };
    std::unique_ptr<ByteState[], Free> state_;  // of the bytes from window_start_ on
    std::int64_t state_size_ = 0;
    X86Decoder decoder_;
    bool has_relocations_ = false;
    std::vector<Seed> work_;
    std::vector<Effect> effects_;  // of the run being followed
    std::vector<DataRead> data_reads_;
    std::vector<DataRead> table_reads_;     // indexed reads: tables of unknown length
    std::vector<DataRegion> data_regions_;  // the tables, sorted, not overlapping
    std::vector<bool> table_entries_read_;  // by file offset, once a jump table is met
    TraversalStats stats_;
};

void RemovalCheck::Impl::MarkSections() {
    // Sections may share file bytes, and a crafted header may list thousands
    // of them: their starts and ends, sorted, are walked once, and each byte
    // inside one or more of them is marked once.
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
            for (std::int64_t i = covered_from; i < offset; ++i) Mark(i, kExecutable);
        }
        depth += change;
        covered_from = offset;
    }
}

void RemovalCheck::Impl::MarkRelocations() {
    for (const auto& field : layout_.relocations) {
        has_relocations_ = true;
        Mark(field.offset, kRelocStart);
        for (std::int64_t i = field.offset; i < field.offset + field.width && i < Size(); ++i)
            Mark(i, kRelocated);
    }
}

void RemovalCheck::Impl::Push(std::uint32_t rva) {
    const std::int64_t offset = layout_.FileOffset(rva);
    if (offset < 0 || (State(offset) & kExecutable) == 0) return;
    if ((State(offset) & (kStart | kInside | kRejected | kQueued)) != 0) return;
    Mark(offset, kQueued);
    work_.push_back({static_cast<std::uint32_t>(offset), rva});
}

void RemovalCheck::Impl::Drain() {
    while (!work_.empty()) {
        const Seed seed = work_.back();
        work_.pop_back();
        FollowRun(seed);
    }
}

void RemovalCheck::Impl::AddEffects(const ZydisDecodedInstruction& instruction,
                                    std::uint32_t offset, std::uint32_t rva) {
    const std::uint32_t next = rva + instruction.length;
    const auto& raw = instruction.raw;
    if (instruction.meta.category == ZYDIS_CATEGORY_CALL) {
        effects_.push_back({offset, 0, Effect::kCall, 0});
    }
    if (raw.imm[0].is_relative) {
        const auto target =
            static_cast<std::uint32_t>(next + static_cast<std::uint64_t>(raw.imm[0].value.s));
        effects_.push_back({offset, target, Effect::kBranch, 0});
    }
    const auto width = static_cast<std::uint8_t>(std::clamp(instruction.operand_width / 8, 1, 16));
    const auto displacement = static_cast<std::uint64_t>(raw.disp.value);
    auto read_at_address = [&](Effect::Kind kind) {
        if (const auto data = layout_.RvaOfAddress(static_cast<std::uint32_t>(displacement)))
            effects_.push_back({offset, *data, kind, width});
    };
    if ((instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) == 0) {
        // MOV to or from a full address (A0..A3): the displacement is the address.
        if (raw.disp.size != 0 && !layout_.pe32_plus) read_at_address(Effect::kDataRead);
        return;
    }
    if (raw.modrm.mod == 3 || !ReadsMemory(instruction) || instruction.address_width == 16) return;
    const bool sib = raw.modrm.rm == 4;
    const bool no_base = raw.modrm.mod == 0 && (sib ? raw.sib.base == 5 : raw.modrm.rm == 5);
    if (!no_base) {
        // [reg + address]: a relocated 32-bit displacement is a table's address.
        const bool address = raw.disp.size == 32 && !layout_.pe32_plus &&
                             (State(offset + raw.disp.offset) & kRelocStart) != 0;
        if (address) read_at_address(Effect::kTableRead);
        return;
    }
    if (layout_.pe32_plus) {
        if (!sib) {  // RIP-relative
            effects_.push_back({offset, static_cast<std::uint32_t>(next + displacement),
                                Effect::kDataRead, width});
        }
        return;
    }
    const bool indexed = sib && raw.sib.index != 4;
    const bool jump_table =
        indexed && raw.sib.scale == 2 && instruction.mnemonic == ZYDIS_MNEMONIC_JMP;
    read_at_address(jump_table ? Effect::kJumpTable
                               : (indexed ? Effect::kTableRead : Effect::kDataRead));
}

void RemovalCheck::Impl::FollowRun(Seed seed) {
    // One run: straight-line code from the seed until its flow ends, it joins
    // code already reached, or something shows it is no code. Its
    // instructions are marked as they are decoded; what they ask for waits in
    // effects_ until the run is known to be code.
    Clear(seed.offset, kQueued);
    if ((State(seed.offset) & (kStart | kInside | kRejected)) != 0) return;
    effects_.clear();
    const Section* section = layout_.SectionAt(seed.rva);
    if (section == nullptr || !section->executable) return;
    const std::int64_t end = section->file_offset + section->size;
    std::int64_t offset = seed.offset;
    std::uint32_t rva = seed.rva;
    bool failed = false;
    while (offset < end) {
        const ByteState state = State(offset);
        if ((state & kStart) != 0) break;  // joins reached code
        if ((state & (kInside | kRejected)) != 0) {
            failed = true;
            break;
        }
        ZydisDecodedInstruction decoded;
        ++stats_.decodes;
        if (!decoder_.Decode(image_.data() + offset, end - offset, decoded)) {
            failed = true;
            break;
        }
        stats_.decoded_bytes += decoded.length;
        const std::int64_t next = offset + decoded.length;
        // Cutting through reached code, or through data that reached code
        // reads, shows this is no code.
        bool overlaps = (State(offset) & kData) != 0;
        for (std::int64_t i = offset + 1; i < next; ++i) {
            if ((State(i) & (kStart | kInside | kData)) != 0) overlaps = true;
        }
        if (overlaps) {
            Mark(offset, kRejected);
            failed = true;
            break;
        }
        Mark(offset, kStart);
        for (std::int64_t i = offset + 1; i < next; ++i) Mark(i, kInside);
        ++stats_.instructions;
        AddEffects(decoded, static_cast<std::uint32_t>(offset), rva);
        if (EndsFlow(decoded)) break;
        offset = next;
        rva += decoded.length;
    }
    if (failed) {
        // Bytes that do not decode, or that cut through reached code: what
        // led there is no code either, back to the last call, which may be a
        // call that does not return.
        std::int64_t cut = seed.offset;
        std::size_t keep = 0;
        for (std::size_t i = effects_.size(); i > 0; --i) {
            if (effects_[i - 1].kind == Effect::kCall) {
                ZydisDecodedInstruction call;
                DecodeAt(effects_[i - 1].offset, call);
                cut = effects_[i - 1].offset + call.length;
                keep = i;
                break;
            }
        }
        // The call's own branch target follows its kCall entry.
        while (keep < effects_.size() && effects_[keep].offset < cut) ++keep;
        effects_.resize(keep);
        if (cut < offset) {
            Undo(cut, offset);
            ++stats_.dropped_runs;
        }
    }
    for (const Effect& effect : effects_) Apply(effect);
}

void RemovalCheck::Impl::Undo(std::int64_t from, std::int64_t to) {
    // Every start of the dropped part stays marked as tried, so that no other
    // seed decodes there again.
    for (std::int64_t i = from; i < to; ++i) {
        if ((State(i) & kStart) != 0) {
            Clear(i, kStart);
            Mark(i, kRejected);
            --stats_.instructions;
        }
        Clear(i, kInside);
    }
}

void RemovalCheck::Impl::Apply(const Effect& effect) {
    switch (effect.kind) {
        case Effect::kCall:
            break;
        case Effect::kBranch:
            Push(effect.rva);
            break;
        case Effect::kDataRead:
            AddDataRead(effect.rva, effect.width, effect.offset);
            break;
        case Effect::kTableRead:
            AddDataRead(effect.rva, effect.width, effect.offset);
            if (const std::int64_t start = layout_.FileOffset(effect.rva);
                start >= 0 && (State(start) & kExecutable) != 0)
                table_reads_.push_back({start, effect.offset, 0});
            break;
        case Effect::kJumpTable:
            ReadJumpTable(effect.rva, effect.offset);
            break;
    }
}

void RemovalCheck::Impl::AddDataRead(std::uint32_t rva, int width, std::int64_t reader) {
    const std::int64_t start = layout_.FileOffset(rva);
    if (start < 0 || (State(start) & kExecutable) == 0) return;  // only data inside code matters
    data_reads_.push_back({start, reader, static_cast<std::uint8_t>(width)});
    for (std::int64_t i = start; i < start + width && i < Size(); ++i) Mark(i, kData);
}

void RemovalCheck::Impl::MarkTables() {
    // Tables are walked from the lowest start on, and no byte twice: a table
    // ends where the one before it ended at the latest. Each call walks every
    // table read so far afresh, as the code reached since may end them earlier.
    std::sort(table_reads_.begin(), table_reads_.end(),
              [](const DataRead& a, const DataRead& b) { return a.start < b.start; });
    data_regions_.clear();
    std::int64_t covered = 0;
    for (const DataRead& read : table_reads_) {
        std::int64_t end = std::max(read.start, covered);
        const std::int64_t limit = read.start + kMaxTableLength;
        while (end < limit && (State(end) & kExecutable) != 0 &&
               (State(end) & (kStart | kInside)) == 0) {
            Mark(end, kData);
            ++end;
        }
        if (end > std::max(read.start, covered))
            data_regions_.push_back({std::max(read.start, covered), end, read.reader});
        covered = std::max(covered, end);
    }
}

void RemovalCheck::Impl::ReadJumpTable(std::uint32_t table_rva, std::int64_t reader) {
    // The entries are addresses into code; where the image has relocations,
    // each is a relocated field, which tells where the table ends. Entries
    // already read (a table two jumps share) end the reading as well.
    for (int entry = 0; entry < kMaxJumpTableEntries; ++entry) {
        const std::uint32_t rva = table_rva + 4u * static_cast<std::uint32_t>(entry);
        const std::int64_t offset = layout_.FileOffset(rva);
        if (offset < 0 || offset + 4 > Size()) return;
        if (table_entries_read_.empty()) table_entries_read_.resize(image_.size());
        if (table_entries_read_[static_cast<std::size_t>(offset)]) return;
        table_entries_read_[static_cast<std::size_t>(offset)] = true;
        if (has_relocations_ && (State(offset) & kRelocStart) == 0) return;
        const auto target = layout_.RvaOfAddress(ReadAddress(offset, 4));
        if (!target) return;
        const std::int64_t target_offset = layout_.FileOffset(*target);
        if (target_offset < 0 || (State(target_offset) & kExecutable) == 0) return;
        AddDataRead(rva, 4, reader);
        Push(*target);
    }
}

std::int64_t RemovalCheck::Impl::OwnerOf(std::int64_t offset) const {
    // Instructions of the reached code never overlap: the nearest start at or
    // before a byte inside one is its own.
    for (std::int64_t start = offset; start >= 0 && start > offset - kMaxInstructionLength;
         --start) {
        if ((State(start) & kStart) != 0) return start;
    }
    return -1;
}

std::optional<DataRead> RemovalCheck::Impl::DataReadAt(std::int64_t start, std::int64_t end) const {
    // Reads are at most 16 bytes wide.
    auto read =
        std::lower_bound(data_reads_.begin(), data_reads_.end(), start - 16,
                         [](const DataRead& a, std::int64_t value) { return a.start < value; });
    for (; read != data_reads_.end() && read->start <= end; ++read) {
        if (read->start + read->width > start) return *read;
    }
    // The regions do not overlap: only the last one starting at or before
    // `end` can reach `start`.
    const auto after = std::upper_bound(
        data_regions_.begin(), data_regions_.end(), end,
        [](std::int64_t value, const DataRegion& region) { return value < region.start; });
    if (after != data_regions_.begin() && (after - 1)->end > start)
        return DataRead{(after - 1)->start, (after - 1)->reader, 0};
    return std::nullopt;
}

bool RemovalCheck::Impl::IsX87EndingAt(std::int64_t start, std::int64_t end) const {
    ZydisDecodedInstruction instruction;
    if (!DecodeAt(start, instruction) || start + instruction.length != end) return false;
    // The escape byte follows the prefixes, if any.
    return IsEscape(
        image_[static_cast<std::size_t>(end - instruction.length + instruction.raw.prefix_count)]);
}

Verdict RemovalCheck::Impl::DecideLocally(std::int64_t x87_start, std::int64_t fwait) const {
    if (!IsX87EndingAt(x87_start, fwait)) return Verdict::kLocallyDisputed;
    // A decoding started far before the candidate has had time to fall into
    // step with the real instruction boundaries; one started a byte or two
    // before it is most likely inside an instruction. Each decoding counts
    // with the distance from its start.
    int agreeing = 0;
    std::int64_t agreeing_weight = 0;
    std::int64_t disagreeing_weight = 0;
    for (int back = 1; back <= kLocalStarts; ++back) {
        std::int64_t offset = x87_start - back;
        if (offset < 0 || (State(offset) & kExecutable) == 0) break;
        bool decodes = true;
        while (offset < x87_start) {
            ZydisDecodedInstruction instruction;
            decodes = DecodeAt(offset, instruction);
            if (!decodes) break;
            offset += instruction.length;
        }
        if (!decodes) continue;  // not code from there: this decoding says nothing
        if (offset == x87_start) {
            ++agreeing;
            agreeing_weight += back;
        } else {
            disagreeing_weight += back;
        }
    }
    const bool supported = agreeing >= kLocalMinAgreeing &&
                           agreeing_weight >= kLocalAgreeingPerDisagreeing * disagreeing_weight;
    return supported ? Verdict::kLocallySupported : Verdict::kLocallyDisputed;
}

Judgement RemovalCheck::Impl::Judge(std::int64_t x87_start, std::int64_t fwait) const {
    if (x87_start < 0 || fwait >= Size() || x87_start >= fwait) return Only(Verdict::kOutsideCode);
    for (std::int64_t i = x87_start; i <= fwait; ++i) {
        if ((State(i) & kExecutable) == 0) return Only(Verdict::kOutsideCode);
    }

    // A relocated field may cover exactly the x87 instruction's own 32-bit
    // displacement (its last four bytes, an absolute memory operand); any
    // other relocated byte among these means the bytes are an address.
    if ((State(fwait) & kRelocated) != 0) return Only(Verdict::kRelocated);
    const std::int64_t displacement = fwait - 4;
    bool relocated = false;
    for (std::int64_t i = x87_start; i < fwait; ++i) {
        if ((State(i) & kRelocated) != 0) relocated = true;
    }
    if (relocated) {
        ZydisDecodedInstruction instruction;
        const bool own_displacement =
            displacement > x87_start && (State(displacement) & kRelocStart) != 0 &&
            DecodeAt(x87_start, instruction) && instruction.raw.disp.size == 32 &&
            x87_start + instruction.raw.disp.offset == displacement;
        bool other_field = false;
        for (std::int64_t i = x87_start; i < fwait; ++i) {
            const bool in_displacement = i >= displacement;
            if (!in_displacement && (State(i) & kRelocated) != 0) other_field = true;
            if (in_displacement && i != displacement && (State(i) & kRelocStart) != 0)
                other_field = true;
        }
        if (!own_displacement || other_field) return Only(Verdict::kRelocated);
    }

    if (const auto read = DataReadAt(x87_start, fwait))
        return Against(Verdict::kReadAsData, read->reader);

    // The common case first: the x87 instruction and the 9B are instructions
    // of the reached code, with no boundary between.
    bool whole = (State(x87_start) & kStart) != 0 && (State(fwait) & kStart) != 0;
    for (std::int64_t i = x87_start + 1; whole && i < fwait; ++i)
        whole = (State(i) & (kStart | kInside)) == kInside;
    if (whole) return Only(Verdict::kConfirmed);

    // The reached code: the 9B inside another instruction, or an instruction
    // boundary inside the x87 bytes.
    if ((State(fwait) & kInside) != 0) return Against(Verdict::kContradicted, OwnerOf(fwait));
    bool reached = (State(fwait) & kStart) != 0;
    for (std::int64_t i = x87_start; i < fwait; ++i) {
        const ByteState state = State(i);
        if ((state & (kStart | kInside)) == 0) continue;
        reached = true;
        const std::int64_t owner = OwnerOf(i);
        if (owner == x87_start) continue;
        // A prefixed x87 instruction (a segment override, say) starts earlier.
        if (i == x87_start && owner >= 0 && IsX87EndingAt(owner, fwait)) continue;
        return Against(Verdict::kContradicted, owner);
    }
    if (reached && (State(fwait) & kStart) != 0 &&
        ((State(x87_start) & kStart) != 0 || (State(x87_start) & kInside) != 0))
        return Only(Verdict::kConfirmed);
    return Only(DecideLocally(x87_start, fwait));
}

RemovalCheck::RemovalCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemovalCheck::~RemovalCheck() = default;

std::unique_ptr<RemovalCheck> RemovalCheck::ForImage(std::span<const std::uint8_t> image) {
    // Offsets are kept in 32 bits.
    if (image.size() >= (std::uint64_t{1} << 32)) return nullptr;
    auto layout = ReadPELayout(ByteReader(image));
    if (!layout) return nullptr;
    return std::unique_ptr<RemovalCheck>(
        new RemovalCheck(std::make_unique<Impl>(image, std::move(*layout))));
}

Judgement RemovalCheck::Judge(std::int64_t x87_start, std::int64_t fwait) const {
    return impl_->Judge(x87_start, fwait);
}

Verdict RemovalCheck::JudgeLocally(std::int64_t x87_start, std::int64_t fwait) const {
    return impl_->JudgeLocally(x87_start, fwait);
}

const TraversalStats& RemovalCheck::Stats() const {
    return impl_->Stats();
}

}  // namespace tarvix::check
