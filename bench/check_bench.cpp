// The removal check beside one plain linear Zydis decoding pass over the same
// bytes: on the largest real 32-bit DLL of the machine (Wine's mshtml.dll)
// and on a synthetic PE image with a 64 MiB code section. Also a whole dry
// run of the real DLL in the default and the unchecked mode.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "pe_fixture.h"
#include "pe_layout.h"
#include "removal_check.h"
#include "run_engine.h"
#include "x87_decoder.h"

namespace {

using tarvix::check::RemovalCheck;

const char* const kRealDll = TARVIX_WINE_DLLS "/mshtml.dll";
constexpr std::uint32_t kSyntheticCodeSize = std::uint32_t{64} << 20;

class DiscardingReporter : public tarvix::RunReporter {
public:
    void ClearLog() override {}
    void AppendLogLine(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
    void ShowErrorBox(const std::string&) override {}
};

std::vector<std::uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using tarvix::pe::fixture::Put32;

// A PE32 image whose one code section holds functions of about 64 bytes, each
// calling the next: prologue, loads and stores, an x87 instruction with its
// FWAIT, a conditional branch, the call, and the return.
std::vector<std::uint8_t> SyntheticImage() {
    constexpr std::uint32_t kRaw = 0x200;
    constexpr std::uint32_t kRva = 0x1000;
    std::vector<std::uint8_t> image(kRaw, 0);
    tarvix::pe::fixture::PutText(image, 0, "MZ");
    Put32(image, 0x3C, 0x80);
    Put32(image, 0x80, 0x00004550);
    Put32(image, 0x84, 0x0001014C);  // Intel 386, one section
    Put32(image, 0x94, 0x2102 << 16 | 224);
    Put32(image, 0x98, 0x10B);
    Put32(image, 0x98 + 16, kRva);  // entry point
    Put32(image, 0x98 + 28, 0x00400000);
    Put32(image, 0x98 + 92, 16);
    const std::size_t section = 0x98 + 224;
    Put32(image, section + 8, kSyntheticCodeSize);
    Put32(image, section + 12, kRva);
    Put32(image, section + 16, kSyntheticCodeSize);
    Put32(image, section + 20, kRaw);
    Put32(image, section + 36, 0x60000020);

    static const std::vector<std::vector<std::uint8_t>> kBody = {
        {0x8B, 0x45, 0x08},              // MOV EAX,[EBP+8]
        {0x8B, 0x4D, 0x0C},              // MOV ECX,[EBP+12]
        {0x89, 0x44, 0x24, 0x04},        // MOV [ESP+4],EAX
        {0x83, 0xC0, 0x10},              // ADD EAX,16
        {0x85, 0xC9},                    // TEST ECX,ECX
        {0x0F, 0xAF, 0xC1},              // IMUL EAX,ECX
        {0xD9, 0x45, 0xF8, 0x9B},        // FLD [EBP-8]; FWAIT
        {0xDD, 0x5D, 0xF0, 0x9B},        // FSTP [EBP-16]; FWAIT
        {0xDE, 0xC9, 0x9B},              // FMULP; FWAIT
        {0xC7, 0x45, 0xFC, 1, 0, 0, 0},  // MOV [EBP-4],1
        {0x8D, 0x44, 0x88, 0x08},        // LEA EAX,[EAX+ECX*4+8]
    };
    std::mt19937 random(3);
    std::vector<std::uint8_t>& code = image;
    while (code.size() - kRaw < kSyntheticCodeSize - 128) {
        const std::size_t start = code.size();
        for (const auto byte :
             {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10})  // PUSH EBP; MOV EBP,ESP; SUB ESP,16
            code.push_back(static_cast<std::uint8_t>(byte));
        while (code.size() - start < 44) {
            const auto& instruction = kBody[random() % kBody.size()];
            code.insert(code.end(), instruction.begin(), instruction.end());
        }
        for (const auto byte : {0x74, 0x02, 0x33, 0xC0})  // JZ +2; XOR EAX,EAX
            code.push_back(static_cast<std::uint8_t>(byte));
        // CALL the next function, which starts after the LEAVE and RET.
        for (const auto byte : {0xE8, 0x02, 0x00, 0x00, 0x00, 0xC9, 0xC3})
            code.push_back(static_cast<std::uint8_t>(byte));
    }
    code.push_back(0xC3);
    code.resize(kRaw + kSyntheticCodeSize, 0xCC);
    return image;
}

// The file offsets of the candidates of the plain rule, x87 start and 9B.
std::vector<std::pair<std::int64_t, std::int64_t>> Candidates(
    const std::vector<std::uint8_t>& image) {
    std::vector<std::pair<std::int64_t, std::int64_t>> candidates;
    const tarvix::ByteReader reader(image);
    for (std::int64_t fwait = 2; fwait < reader.Size(); ++fwait) {
        if (image[fwait] != 0x9B) continue;
        for (int distance = 2; distance <= 7; ++distance) {
            if (tarvix::x87::InstructionLength(reader, fwait - distance) == distance) {
                candidates.emplace_back(fwait - distance, fwait);
                break;
            }
        }
    }
    return candidates;
}

// The check of `image`, every candidate judged.
tarvix::check::TraversalStats CheckOnce(
    const std::vector<std::uint8_t>& image,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& candidates) {
    const auto check = RemovalCheck::ForImage(image);
    for (const auto& [x87, fwait] : candidates) benchmark::DoNotOptimize(check->Judge(x87, fwait));
    return check->Stats();
}

// One linear pass of Zydis over the executable sections, a byte skipped where
// nothing decodes; the number of instructions decoded.
std::int64_t LinearPass(const std::vector<std::uint8_t>& image,
                        const tarvix::pe::PELayout& layout) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    std::int64_t instructions = 0;
    for (const auto& section : layout.sections) {
        if (!section.executable) continue;
        const std::uint8_t* p = image.data() + section.file_offset;
        std::size_t left = section.size;
        while (left > 0) {
            ZydisDecoderContext context;
            ZydisDecodedInstruction instruction;
            std::size_t step = 1;
            if (ZYAN_SUCCESS(
                    ZydisDecoderDecodeInstruction(&decoder, &context, p, left, &instruction))) {
                step = instruction.length;
                ++instructions;
            }
            p += step;
            left -= step;
        }
    }
    return instructions;
}

void CheckImage(benchmark::State& state, const std::vector<std::uint8_t>& image) {
    if (image.empty()) {
        state.SkipWithError("image not found");
        return;
    }
    const auto candidates = Candidates(image);
    tarvix::check::TraversalStats stats;
    for (auto _ : state) stats = CheckOnce(image, candidates);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(image.size()));
    state.counters["candidates"] = static_cast<double>(candidates.size());
    state.counters["decodes"] = static_cast<double>(stats.decodes);
    state.counters["seeds"] = static_cast<double>(stats.speculative_seeds);
    state.counters["tries"] = static_cast<double>(stats.speculative_tries);
}

void LinearZydis(benchmark::State& state, const std::vector<std::uint8_t>& image) {
    if (image.empty()) {
        state.SkipWithError("image not found");
        return;
    }
    const auto layout = tarvix::pe::ReadPELayout(tarvix::ByteReader(image));
    std::int64_t instructions = 0;
    for (auto _ : state) {
        instructions = LinearPass(image, *layout);
        benchmark::DoNotOptimize(instructions);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(image.size()));
    state.counters["instructions"] = static_cast<double>(instructions);
}

double ThreadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The check and the linear pass in turn, each iteration timing one of each
// (processor time of this thread): on a busy machine the two then share the
// same conditions, and the median of the ratios says more than two separate
// figures. Reported as the counter check_over_linear.
void CheckOverLinear(benchmark::State& state, const std::vector<std::uint8_t>& image) {
    if (image.empty()) {
        state.SkipWithError("image not found");
        return;
    }
    const auto candidates = Candidates(image);
    const auto layout = tarvix::pe::ReadPELayout(tarvix::ByteReader(image));
    std::vector<double> ratios;
    std::vector<double> check_times;
    std::vector<double> linear_times;
    for (auto _ : state) {
        const double start = ThreadMilliseconds();
        benchmark::DoNotOptimize(LinearPass(image, *layout));
        const double middle = ThreadMilliseconds();
        benchmark::DoNotOptimize(CheckOnce(image, candidates));
        const double end = ThreadMilliseconds();
        linear_times.push_back(middle - start);
        check_times.push_back(end - middle);
        ratios.push_back((end - middle) / (middle - start));
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["check_over_linear"] = median(ratios);
    state.counters["check_ms"] = median(check_times);
    state.counters["linear_ms"] = median(linear_times);
}

const std::vector<std::uint8_t>& RealImage() {
    static const std::vector<std::uint8_t> image = ReadFile(kRealDll);
    return image;
}

const std::vector<std::uint8_t>& Synthetic() {
    static const std::vector<std::uint8_t> image = SyntheticImage();
    return image;
}

void BM_CheckRealDll(benchmark::State& state) {
    CheckImage(state, RealImage());
}
void BM_LinearZydisRealDll(benchmark::State& state) {
    LinearZydis(state, RealImage());
}
void BM_CheckOverLinearRealDll(benchmark::State& state) {
    CheckOverLinear(state, RealImage());
}
void BM_CheckOverLinearSynthetic64MiB(benchmark::State& state) {
    CheckOverLinear(state, Synthetic());
}
void BM_CheckSynthetic64MiB(benchmark::State& state) {
    CheckImage(state, Synthetic());
}
void BM_LinearZydisSynthetic64MiB(benchmark::State& state) {
    LinearZydis(state, Synthetic());
}

// A dry run of the real DLL as tarvix-cli makes it: load, scan, log.
void BM_RunRealDll(benchmark::State& state) {
    if (RealImage().empty()) {
        state.SkipWithError("image not found");
        return;
    }
    DiscardingReporter reporter;
    tarvix::TRunEngine engine(reporter);
    engine.InputFileName = kRealDll;
    engine.CheckMode = static_cast<tarvix::RemovalCheckMode>(state.range(0));
    for (auto _ : state) engine.ProcessFile(tarvix::TRunEngine::SaveMode::kDryRun);
    state.SetLabel(state.range(0) == 0 ? "default" : "unchecked");
}

BENCHMARK(BM_CheckRealDll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearZydisRealDll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckOverLinearRealDll)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_CheckOverLinearSynthetic64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckSynthetic64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinearZydisSynthetic64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RunRealDll)
    ->Arg(static_cast<int>(tarvix::RemovalCheckMode::kDefault))
    ->Arg(static_cast<int>(tarvix::RemovalCheckMode::kUnchecked))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
