#include "removal_check.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "pe_layout.h"
#include "x86_decoder.h"

namespace tarvix::check {
namespace {

// What is known of each byte of the image, as bits.
enum ByteState : std::uint8_t {
    kExecutable = 1 << 0,  // inside an executable section
    kStart = 1 << 1,       // first byte of an instruction of the reached code
    kInside = 1 << 2,      // later byte of such an instruction
    kRejected = 1 << 3,    // decoded as a start once, then given up as not code
    kData = 1 << 4,        // reached code reads it as data
    kRelocated = 1 << 5,   // a base relocation patches it
    kRelocStart = 1 << 6,  // a relocated field starts here
};

constexpr int kMaxInstructionLength = 15;
constexpr std::uint8_t kFWait = 0x9B;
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

// One decoded instruction of a run, with what following it needs.
struct RunInstruction {
    std::int64_t offset = 0;
    std::uint8_t length = 0;
    bool is_call = false;
    std::optional<std::uint32_t> target;  // relative branch or call
    std::optional<std::uint32_t> data;    // absolute memory operand
    std::uint8_t data_width = 0;
    bool jump_table = false;  // JMP [table + index*4]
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

struct Seed {
    std::int64_t offset;
    std::uint32_t rva;
};

}  // namespace

class RemovalCheck::Impl {
public:
    Impl(std::span<const std::uint8_t> image, PELayout layout)
        : image_(image.begin(), image.end()),
          layout_(std::move(layout)),
          state_(image_.size(), 0),
          decoder_(layout_.pe32_plus) {
        MarkSections();
        MarkRelocations();
        // What the file names as code first; the relocated addresses, which
        // may also point at data, only where that left bytes unknown.
        for (const std::uint32_t rva : layout_.entry_rvas) Push(rva);
        Drain();
        for (const auto& field : layout_.relocations) {
            if (!field.holds_address) continue;
            const auto rva = layout_.RvaOfAddress(ReadAddress(field.offset, field.width));
            if (rva) Push(*rva);
        }
        Drain();
        std::sort(data_reads_.begin(), data_reads_.end(),
                  [](const DataRead& a, const DataRead& b) { return a.start < b.start; });
        // The flags now say all; the layout's lists are no longer needed.
        layout_.relocations = {};
        layout_.entry_rvas = {};
    }

    Judgement Judge(std::int64_t x87_start, std::int64_t fwait) const;
    const TraversalStats& Stats() const { return stats_; }

private:
    std::int64_t Size() const { return static_cast<std::int64_t>(image_.size()); }
    std::uint8_t State(std::int64_t offset) const {
        return state_[static_cast<std::size_t>(offset)];
    }
    void Mark(std::int64_t offset, std::uint8_t bits) {
        state_[static_cast<std::size_t>(offset)] |= bits;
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
    RunInstruction Describe(const ZydisDecodedInstruction& instruction, std::int64_t offset,
                            std::uint32_t rva) const;
    void Commit();
    void ReadJumpTable(std::uint32_t table_rva, std::int64_t reader);
    void AddDataRead(std::uint32_t rva, int width, std::int64_t reader);

    std::int64_t OwnerOf(std::int64_t offset) const;
    std::optional<DataRead> DataReadAt(std::int64_t start, std::int64_t end) const;
    bool IsX87EndingAt(std::int64_t start, std::int64_t end) const;
    Verdict DecideLocally(std::int64_t x87_start, std::int64_t fwait) const;
    Judgement Against(Verdict verdict, std::int64_t other) const {
        return {verdict, other, decoder_.Text(image_.data() + other, Size() - other)};
    }

    std::vector<std::uint8_t> image_;
    PELayout layout_;
    std::vector<std::uint8_t> state_;
    X86Decoder decoder_;
    bool has_relocations_ = false;
    std::vector<Seed> work_;
    std::vector<RunInstruction> run_;
    std::vector<DataRead> data_reads_;
    TraversalStats stats_;
};

void RemovalCheck::Impl::MarkSections() {
    for (const auto& section : layout_.sections) {
        if (!section.executable) continue;
        for (std::int64_t i = 0; i < section.size; ++i) Mark(section.file_offset + i, kExecutable);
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
    if ((State(offset) & (kStart | kInside | kRejected)) != 0) return;
    work_.push_back({offset, rva});
}

void RemovalCheck::Impl::Drain() {
    while (!work_.empty()) {
        const Seed seed = work_.back();
        work_.pop_back();
        FollowRun(seed);
    }
}

RunInstruction RemovalCheck::Impl::Describe(const ZydisDecodedInstruction& instruction,
                                            std::int64_t offset, std::uint32_t rva) const {
    RunInstruction out;
    out.offset = offset;
    out.length = instruction.length;
    out.is_call = instruction.meta.category == ZYDIS_CATEGORY_CALL;
    const std::uint32_t next = rva + instruction.length;
    const auto& raw = instruction.raw;
    if (raw.imm[0].is_relative) {
        out.target =
            static_cast<std::uint32_t>(next + static_cast<std::uint64_t>(raw.imm[0].value.s));
    }
    const bool has_modrm = (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
    const auto displacement = static_cast<std::uint64_t>(raw.disp.value);
    if (!has_modrm) {
        // MOV to or from a full address (A0..A3): the displacement is the address.
        if (raw.disp.size == 0) return out;
        if (!layout_.pe32_plus)
            out.data = layout_.RvaOfAddress(static_cast<std::uint32_t>(displacement));
    } else {
        if (raw.modrm.mod == 3 || !ReadsMemory(instruction) || instruction.address_width == 16)
            return out;
        const bool sib = raw.modrm.rm == 4;
        const bool no_base = raw.modrm.mod == 0 && (sib ? raw.sib.base == 5 : raw.modrm.rm == 5);
        if (!no_base) return out;
        if (layout_.pe32_plus) {
            if (!sib) out.data = static_cast<std::uint32_t>(next + displacement);  // RIP-relative
        } else {
            out.data = layout_.RvaOfAddress(static_cast<std::uint32_t>(displacement));
            out.jump_table =
                sib && raw.sib.scale == 2 && instruction.mnemonic == ZYDIS_MNEMONIC_JMP;
        }
    }
    out.data_width =
        static_cast<std::uint8_t>(std::clamp<int>(instruction.operand_width / 8, 1, 16));
    return out;
}

void RemovalCheck::Impl::FollowRun(Seed seed) {
    // One run: straight-line code from the seed until its flow ends, it joins
    // code already reached, or something shows it is no code.
    if ((State(seed.offset) & (kStart | kInside | kRejected)) != 0) return;
    run_.clear();
    std::int64_t offset = seed.offset;
    std::uint32_t rva = seed.rva;
    bool failed = false;
    for (;;) {
        if (offset >= Size() || (State(offset) & kExecutable) == 0) break;  // section ends
        const std::uint8_t state = State(offset);
        if ((state & kStart) != 0) break;  // joins reached code
        if ((state & (kInside | kRejected)) != 0) {
            failed = true;
            break;
        }
        ZydisDecodedInstruction decoded;
        ++stats_.decodes;
        if (!DecodeAt(offset, decoded)) {
            failed = true;
            break;
        }
        stats_.decoded_bytes += decoded.length;
        // Mark it tried at once, so that no other seed decodes here again.
        Mark(offset, kRejected);
        bool overlaps = false;
        for (std::int64_t i = offset + 1; i < offset + decoded.length; ++i) {
            if ((State(i) & (kStart | kInside)) != 0) overlaps = true;
        }
        if (overlaps) {
            failed = true;
            break;
        }
        run_.push_back(Describe(decoded, offset, rva));
        if (EndsFlow(decoded)) break;
        offset += decoded.length;
        rva += decoded.length;
    }
    if (failed) {
        // Bytes that do not decode, or that cut through reached code: what
        // led there is no code either, back to the last call, which may be a
        // call that does not return.
        std::size_t keep = 0;
        for (std::size_t i = run_.size(); i > 0; --i) {
            if (run_[i - 1].is_call) {
                keep = i;
                break;
            }
        }
        if (keep < run_.size()) ++stats_.dropped_runs;
        run_.resize(keep);
    }
    Commit();
}

void RemovalCheck::Impl::Commit() {
    for (const auto& instruction : run_) {
        state_[static_cast<std::size_t>(instruction.offset)] =
            static_cast<std::uint8_t>((State(instruction.offset) & ~kRejected) | kStart);
        for (std::int64_t i = instruction.offset + 1; i < instruction.offset + instruction.length;
             ++i)
            Mark(i, kInside);
    }
    stats_.instructions += static_cast<std::int64_t>(run_.size());
    for (const auto& instruction : run_) {
        if (instruction.target) Push(*instruction.target);
        if (!instruction.data) continue;
        if (instruction.jump_table) {
            ReadJumpTable(*instruction.data, instruction.offset);
        } else if (instruction.data) {
            AddDataRead(*instruction.data, instruction.data_width, instruction.offset);
        }
    }
}

void RemovalCheck::Impl::AddDataRead(std::uint32_t rva, int width, std::int64_t reader) {
    const std::int64_t start = layout_.FileOffset(rva);
    if (start < 0 || (State(start) & kExecutable) == 0) return;  // only data inside code matters
    data_reads_.push_back({start, reader, static_cast<std::uint8_t>(width)});
    for (std::int64_t i = start; i < start + width && i < Size(); ++i) Mark(i, kData);
}

void RemovalCheck::Impl::ReadJumpTable(std::uint32_t table_rva, std::int64_t reader) {
    // The entries are addresses into code; where the image has relocations,
    // each is a relocated field, which tells where the table ends.
    for (int entry = 0; entry < kMaxJumpTableEntries; ++entry) {
        const std::uint32_t rva = table_rva + 4u * static_cast<std::uint32_t>(entry);
        const std::int64_t offset = layout_.FileOffset(rva);
        if (offset < 0 || offset + 4 > Size()) return;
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

    // The reached code: the 9B inside another instruction, or an instruction
    // boundary inside the x87 bytes.
    if ((State(fwait) & kInside) != 0) return Against(Verdict::kContradicted, OwnerOf(fwait));
    bool reached = (State(fwait) & kStart) != 0;
    for (std::int64_t i = x87_start; i < fwait; ++i) {
        const std::uint8_t state = State(i);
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
    auto layout = ReadPELayout(ByteReader(image));
    if (!layout) return nullptr;
    return std::unique_ptr<RemovalCheck>(
        new RemovalCheck(std::make_unique<Impl>(image, std::move(*layout))));
}

Judgement RemovalCheck::Judge(std::int64_t x87_start, std::int64_t fwait) const {
    return impl_->Judge(x87_start, fwait);
}

const TraversalStats& RemovalCheck::Stats() const {
    return impl_->Stats();
}

}  // namespace tarvix::check
