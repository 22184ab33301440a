// Reads arbitrary bytes as a PE image and runs the removal check over every
// FWAIT candidate in it. The seeds are small PE images whose headers,
// sections, relocations, imports, exports and entry points the fuzzer then
// bends. What the check promises: no crash, no hang; each byte decoded at
// most twice while following the code from the file's entry points (once
// more where runs through data are refused), and at most twice more by
// speculation; memory within a small multiple of the
// image; no byte both code and data in the finished map; a confirmed
// candidate inside code reached without speculation, a speculative one
// inside code, both instruction starts (the x87 one after its prefixes, if it
// has any); a contradicted candidate names an
// instruction start of the image's code, one read as data the instruction
// that reads it, each with its text.
// And the decoder that lays instructions out from earlier ones' shapes gives
// Zydis's own decoding at every offset of the input's first KiB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <span>

#include "allocation_meter.h"
#include "byte_reader.h"
#include "instruction_effects.h"
#include "removal_check.h"
#include "x86_decoder.h"
#include "x87_decoder.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

using namespace tarvix::check::byte_state;

void CheckMap(const tarvix::check::CodeMap& map) {
    for (std::int64_t i = map.WindowStart(); i < map.WindowStart() + map.WindowSize(); ++i) {
        const auto state = map.State(i);
        Check((state & (kStart | kInside)) == 0 || (state & kData) == 0,
              "no byte both code and data");
        Check(
            (state & (kStart | kInside | kData | kSpeculative)) == 0 || (state & kExecutable) != 0,
            "code and data only in executable sections");
    }
}

// The instruction a contradicted candidate overlaps is one of the image's
// code and starts before the candidate's end; the one that reads a candidate
// as data may also be one of a speculative unit that passed alone in the
// first round, whose reads are kept although its code may not be in the end.
// Both are named by their text.
void CheckNamedInstruction(const tarvix::check::CodeMap& map, std::int64_t fwait,
                           const tarvix::check::Judgement& judgement, std::size_t size) {
    using tarvix::check::Verdict;
    Check(judgement.other >= 0 && judgement.other < static_cast<std::int64_t>(size),
          "the instruction a verdict names lies inside the image");
    Check(!judgement.other_text.empty(), "the instruction a verdict names has its text");
    if (judgement.verdict == Verdict::kContradicted) {
        Check(map.Has(judgement.other, kStart), "the overlapped instruction starts there");
        Check(judgement.other <= fwait, "the overlapped instruction starts before the FWAIT's end");
    }
}

// An instruction starts at `at`; or `at` lies inside an x87 instruction of
// the code that ends at the 9B as well: after prefixes of its own (a segment
// override, say), or, the scan taking the nearest x87 instruction ending at
// the 9B, after bytes of a longer one whose last bytes read as a shorter one.
bool StartsInItsX87Instruction(const tarvix::check::CodeMap& map, const std::uint8_t* data,
                               std::int64_t at, std::int64_t fwait) {
    if (map.Has(at, kStart)) return true;
    const std::int64_t owner = map.OwnerOf(at);
    if (owner < 0 || !map.Has(fwait, kStart)) return false;
    for (std::int64_t i = owner + 1; i < fwait; ++i) {
        if (map.Has(i, kStart)) return false;
    }
    constexpr std::uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65,
                                          0x66, 0x67, 0xF0, 0xF2, 0xF3};
    std::int64_t escape = owner;
    while (escape < at && std::find(std::begin(kPrefixes), std::end(kPrefixes), data[escape]) !=
                              std::end(kPrefixes))
        ++escape;
    return escape == at || tarvix::x87::IsEscape(data[escape]);
}

void CheckJudgement(const tarvix::check::CodeMap& map, const std::uint8_t* data, std::int64_t x87,
                    std::int64_t fwait, const tarvix::check::Judgement& judgement,
                    std::size_t size) {
    using tarvix::check::Verdict;
    if (judgement.verdict == Verdict::kContradicted || judgement.verdict == Verdict::kReadAsData) {
        CheckNamedInstruction(map, fwait, judgement, size);
        return;
    }
    if (judgement.verdict != Verdict::kConfirmed && judgement.verdict != Verdict::kSpeculative)
        return;
    bool speculative = false;
    for (std::int64_t i = x87; i <= fwait; ++i) {
        Check(map.Has(i, kStart | kInside), "a removable candidate lies in code");
        Check(!map.Has(i, kData), "a removable candidate is not read as data");
        Check(!map.Has(i, kRelocated) || (i > x87 && i < fwait),
              "only an x87 instruction's own displacement of a removable candidate relocated");
        speculative = speculative || map.Has(i, kSpeculative);
    }
    Check(StartsInItsX87Instruction(map, data, x87, fwait),
          "the x87 instruction of a removable candidate starts one, or lies inside an x87 "
          "instruction ending at the same 9B");
    Check(map.Has(fwait, kStart), "the FWAIT of a removable candidate starts an instruction");
    Check(speculative == (judgement.verdict == Verdict::kSpeculative),
          "confirmed in code reached without speculation, speculative in speculative code");
}

void CheckShapeDecoding(std::span<const std::uint8_t> bytes) {
    using tarvix::check::EffectOf;
    using tarvix::check::InstructionEffect;
    const tarvix::check::X86Decoder decoder(false, true);
    // The traversal keeps one effect for each shape; it must hold for every
    // instruction of the shape without a SIB byte.
    std::map<std::uint32_t, InstructionEffect> effects;
    for (std::size_t at = 0; at < bytes.size() && at < 1024; ++at) {
        const auto available = static_cast<std::int64_t>(bytes.size() - at);
        ZydisDecodedInstruction lean;
        ZydisDecodedInstruction full;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        std::uint32_t shape = 0;
        const bool lean_ok = decoder.Decode(bytes.data() + at, available, lean, &shape);
        const bool full_ok = decoder.DecodeFull(bytes.data() + at, available, full, operands);
        Check(lean_ok == full_ok, "the decoder decodes where Zydis does");
        if (!lean_ok) continue;
        Check(tarvix::check::X86Decoder::SameFields(lean, full),
              "a decoding laid out from a shape is Zydis's own");
        if (shape == 0 || lean.raw.sib.offset != 0) continue;
        const InstructionEffect effect = EffectOf(full);
        const InstructionEffect& first = effects.try_emplace(shape, effect).first->second;
        Check(first.flow == effect.flow && first.implausible == effect.implausible &&
                  first.takes_return_address == effect.takes_return_address,
              "instructions of one shape without a SIB byte have one effect");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvix::fuzz::InstallAllocationMeter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvix::check::RemovalCheck;
    const std::span<const std::uint8_t> image(data, size);
    CheckShapeDecoding(image);
    const std::int64_t peak = tarvix::fuzz::AllocationPeak([&] {
        const auto check = RemovalCheck::ForImage(image);
        if (check) {
            // Following the code again without the runs through data decodes
            // the image twice at most; speculation may decode a fixed
            // allowance of 4096 instructions beyond twice the image, so both
            // bounds carry it.
            const std::int64_t most_decodes = 4 * static_cast<std::int64_t>(size) + 2 * 4096;
            Check(check->Stats().decodes <= most_decodes,
                  "each byte decoded at most twice from the entry points, twice by speculation");
            CheckMap(check->Map());
            Check(check->Stats().decoded_bytes <= 15 * most_decodes,
                  "decoded bytes bounded by the image");
            const tarvix::ByteReader reader(image);
            for (std::size_t fwait = 2; fwait < size; ++fwait) {
                if (data[fwait] != 0x9B) continue;
                for (std::int64_t distance = 2; distance <= 7; ++distance) {
                    const std::int64_t start = static_cast<std::int64_t>(fwait) - distance;
                    if (start < 0 || tarvix::x87::InstructionLength(reader, start) != distance)
                        continue;
                    CheckJudgement(check->Map(), data, start, static_cast<std::int64_t>(fwait),
                                   check->Judge(start, static_cast<std::int64_t>(fwait)), size);
                    check->JudgeLocally(start, static_cast<std::int64_t>(fwait));
                }
            }
        }
    });
    // Per byte of code at most: its state (2), the branch links waiting on
    // it (4 for the list's head, 16 per link), the speculative journal (8).
    Check(peak <= 32 * static_cast<std::int64_t>(size) + (1 << 20),
          "memory within a small multiple of the image");
    return 0;
}
