// RemoveFWaits over 64 MiB images of three kinds: random bytes, code-like
// bytes with a removable FWAIT about every 32 bytes, and nothing but 9B.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "code_image.h"
#include "run_engine.h"

namespace {

// 67,108,864 bytes, a multiple of both 8 and 32: the builders below fill it in steps of those
// sizes and rely on ending exactly at its end.
constexpr std::size_t kImageSize = std::size_t{64} << 20;

class DiscardingReporter : public tarvix::RunReporter {
public:
    void ClearLog() override {}
    void AppendLogLine(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
    void ShowErrorBox(const std::string&) override {}
};

std::vector<std::uint8_t> RandomImage() {
    std::vector<std::uint8_t> image(kImageSize);
    // The fixed seed gives the same image on every run, so timings stay comparable.
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i < image.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(&image[i], &value, 8);
    }
    return image;
}

// x87 instructions of every length, each followed by an FWAIT, between runs
// of ordinary (non-escape) bytes.
std::vector<std::uint8_t> CodeLikeImage() {
    static const std::vector<std::vector<std::uint8_t>> kInstructions = {
        {0xD9, 0xC0},
        {0xDD, 0x5D, 0xF8},
        {0xD9, 0x44, 0x24, 0x04},
        {0xDC, 0x4E, 0x08},
        {0xD9, 0x05, 0, 0x10, 0x40, 0},
        {0xDD, 0x84, 0x88, 0xF8, 0xFF, 0xFF, 0xFF},
        {0xDF, 0xE0},
        {0xDE, 0xC9}};
    std::vector<std::uint8_t> image;
    image.reserve(kImageSize + 64);
    std::mt19937 random(2);
    while (image.size() < kImageSize) {
        const auto& instruction = kInstructions[random() % kInstructions.size()];
        image.insert(image.end(), instruction.begin(), instruction.end());
        image.push_back(0x9B);
        // Tops each round up to 32 bytes: a 2-byte instruction and its FWAIT leave 29 bytes of
        // filler, a 7-byte one 24. An instruction longer than 31 bytes would wrap this unsigned
        // subtraction.
        const std::size_t filler = 32 - instruction.size() - 1;
        for (std::size_t i = 0; i < filler; ++i)
            image.push_back(static_cast<std::uint8_t>(random() % 0x90));
    }
    image.resize(kImageSize);
    return image;
}

void RunScan(benchmark::State& state, const std::vector<std::uint8_t>& image) {
    DiscardingReporter reporter;
    tarvix::TRunEngine engine(reporter);
    for (auto _ : state) {
        state.PauseTiming();
        // The scan rewrites CodeImage in place, so each iteration needs a fresh copy; otherwise
        // later ones would scan bytes whose FWAITs are already gone. The copy is made with the
        // timer paused.
        tarvix::CodeImage.assign(image.begin(), image.end());
        state.ResumeTiming();
        engine.RemoveFWaits();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void BM_RemoveFWaits_RandomBytes(benchmark::State& state) {
    // Static because the library may call this function several times while settling the iteration
    // count; the image is built once, outside the timed loop.
    static const auto image = RandomImage();
    RunScan(state, image);
}
void BM_RemoveFWaits_CodeLike(benchmark::State& state) {
    static const auto image = CodeLikeImage();
    RunScan(state, image);
}
void BM_RemoveFWaits_AllFWaits(benchmark::State& state) {
    static const std::vector<std::uint8_t> image(kImageSize, 0x9B);
    RunScan(state, image);
}

// Wall-clock time, not processor time, sets the iteration count and the bytes-per-second figure.
BENCHMARK(BM_RemoveFWaits_RandomBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveFWaits_CodeLike)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveFWaits_AllFWaits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
