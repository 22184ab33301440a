// Time to read a file's headers, import directory and export directory, as the
// window does on each input pick. The file is the largest real DLL of the
// pefile comparison unless TARVIX_BENCH_PE names another.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_file_info.h"

namespace {

std::string BenchFile() {
    const char* path = std::getenv("TARVIX_BENCH_PE");
    return path != nullptr ? path : TARVIX_MINGW_GCC "/libstdc++-6.dll";
}

void Report(benchmark::State& state, const tarvix::pe::TPEFileInfo& info) {
    std::size_t items = 0;
    for (const auto& library : info.ImportLibraries()) items += library.Items.size();
    state.counters["imports"] = static_cast<double>(items);
    state.counters["exports"] = static_cast<double>(info.ExportCount());
}

// From disk, opening and closing the file each time, as the window does.
void BM_ReadFromFile(benchmark::State& state) {
    const std::string path = BenchFile();
    for (auto _ : state) {
        const tarvix::pe::TPEFileInfo info(path, tarvix::pe::nfHex);
        benchmark::DoNotOptimize(info.ExportCount());
        if (state.iterations() == 1) Report(state, info);
    }
    state.SetLabel(path);
}
BENCHMARK(BM_ReadFromFile)->Unit(benchmark::kMillisecond);

// From a copy in memory: the reader's own work without the file system.
void BM_ReadFromMemory(benchmark::State& state) {
    std::ifstream file(BenchFile(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    for (auto _ : state) {
        const tarvix::pe::TPEFileInfo info(bytes, tarvix::pe::nfHex);
        benchmark::DoNotOptimize(info.ExportCount());
    }
}
BENCHMARK(BM_ReadFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
