// The PE checksum over a 64 MiB image, and what keeping it valid adds to a
// run: the state taken before the scan and the update after it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "pe_checksum.h"
#include "pe_integrity.h"

namespace {

constexpr std::size_t kImageSize = std::size_t{64} << 20;
constexpr std::size_t kCheckSumField = 0x80 + 24 + 64;

// Random bytes behind a minimal PE header whose CheckSum is valid.
std::vector<std::uint8_t> ValidPEImage() {
    std::vector<std::uint8_t> image(kImageSize);
    std::mt19937_64 random(3);
    for (std::size_t i = 0; i < image.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(&image[i], &value, 8);
    }
    const std::uint32_t e_lfanew = 0x80;
    const std::uint16_t size_of_optional_header = 224;
    std::memcpy(&image[60], &e_lfanew, 4);
    std::memcpy(&image[0x80], "PE\0\0", 4);
    std::memcpy(&image[0x80 + 4 + 16], &size_of_optional_header, 2);
    const std::uint32_t number_of_rva_and_sizes = 0;
    std::memcpy(&image[0x80 + 24 + 92], &number_of_rva_and_sizes, 4);
    const std::uint32_t checksum = tarvix::pe::ComputeChecksum(image, kCheckSumField);
    std::memcpy(&image[kCheckSumField], &checksum, 4);
    return image;
}

void BM_ComputeChecksum(benchmark::State& state) {
    const auto image = ValidPEImage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvix::pe::ComputeChecksum(image, kCheckSumField));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ComputeChecksum)->Unit(benchmark::kMillisecond);

// Before the scan, then after a scan that changed one byte: two checksums.
void BM_KeepChecksumValid(benchmark::State& state) {
    auto image = ValidPEImage();
    for (auto _ : state) {
        const tarvix::PEIntegrity integrity(image);
        auto* fwait = static_cast<std::uint8_t*>(
            std::memchr(image.data() + 0x400, 0x9B, image.size() - 0x400));
        *fwait = 0x90;
        benchmark::DoNotOptimize(integrity.AfterScan(image, true));
        state.PauseTiming();
        *fwait = 0x9B;
        tarvix::pe::UpdateChecksum(image, tarvix::pe::LocateChecksumFields(image));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_KeepChecksumValid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
