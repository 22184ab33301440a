// Peak memory and time of every mode of tarvix-cli on crafted PE files whose
// import or export directory is as large as the file allows. The files are written to a
// scratch folder at run time, one at a time, and removed again. Each mode runs
// in a child process, whose peak resident size and processor time the kernel
// reports (the time shown); the limit the peak must stay within is twice the
// file's size plus 64 MiB.
//
// A listing's time is set against std::sort of as many 16-byte keys as it
// lists lines, timed in another child right after it: `sort_ms` and
// `x_sort` (the listing's time over the sort's).
//
// TARVIX_BOMB_MIB lists the file sizes in MiB (default "64,256,1024"); a
// filter such as --benchmark_filter='BM_Bomb/[45]/1024/' picks bombs, sizes
// and modes (the arguments are bomb, MiB, mode).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "default_scan_range.h"
#include "pe_file_info.h"
#include "pe_fixture.h"

namespace {

constexpr std::uint32_t kRaw = 0x400;     // the one section's PointerToRawData
constexpr std::uint32_t kRva = 0x1000;    // and its VirtualAddress
constexpr std::uint32_t kText = 0x10000;  // where the names start
constexpr std::int64_t kMiB = 1024 * 1024;

std::uint32_t Rva(std::int64_t offset) {
    return static_cast<std::uint32_t>(offset - kRaw + kRva);
}

using tarvix::pe::fixture::Put32;

// The headers of a PE32 file of `size` bytes with one section that maps it
// whole, its code (BaseOfCode, SizeOfCode) at the start of the section.
std::vector<std::uint8_t> Headers(std::int64_t size, std::uint32_t import_rva,
                                  std::uint32_t export_rva) {
    std::vector<std::uint8_t> bytes(kRaw);
    tarvix::pe::fixture::PutText(bytes, 0, "MZ");
    Put32(bytes, 60, 0x80);
    Put32(bytes, 0x80, 0x00004550);           // "PE\0\0"
    Put32(bytes, 0x84, 0x0001014C);           // Intel 80386, one section
    Put32(bytes, 0x84 + 16, 0x210200E0);      // optional header of 224 bytes
    constexpr std::int64_t kOpt = 0x84 + 20;  // the optional header
    Put32(bytes, kOpt, 0x010B);
    Put32(bytes, kOpt + 4, 0x1000);  // SizeOfCode
    Put32(bytes, kOpt + 20, kRva);   // BaseOfCode
    Put32(bytes, kOpt + 92, 16);
    Put32(bytes, kOpt + 96, export_rva);
    Put32(bytes, kOpt + 104, import_rva);
    constexpr std::int64_t kSection = kOpt + 224;
    Put32(bytes, kSection + 8, static_cast<std::uint32_t>(size));
    Put32(bytes, kSection + 12, kRva);
    Put32(bytes, kSection + 16, static_cast<std::uint32_t>(size));
    Put32(bytes, kSection + 20, kRaw);
    return bytes;
}

enum Bomb : std::int64_t {
    kThunks,       // one descriptor; a lookup table fills the file, every entry naming one function
    kDescriptors,  // descriptors fill the file, all naming one library and one entry
    kLibraryNames,  // descriptors fill half the file, each naming another 1 KiB stretch of text
    kEntryNames,    // a lookup table fills half the file, each entry another 256-byte stretch
    kExportRun,     // a name pointer table fills the file, each name a byte into a 255-byte run
    kExportSame,    // a name pointer table fills the file, all naming one 255-byte name
};
constexpr const char* kBombNames[] = {"thunks",      "descriptors", "library_names",
                                      "entry_names", "export_run",  "export_same"};

// Letters that never repeat a 1 KiB stretch: every stretch is another name.
void FillText(std::vector<std::uint8_t>& bytes, std::int64_t from, std::int64_t to) {
    std::uint32_t state = 12345;
    for (std::int64_t i = from; i < to; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('a' + (state >> 16) % 26);
    }
}

// An export directory at kRaw + 32 whose name pointer table runs from the end
// of a 64 Ki-entry address table to the end of the file: a quarter as many
// names as the file has bytes. The ordinal table overlaps it (its 16-bit
// indexes are halves of the name pointers, all inside the address table).
void ExportBomb(std::vector<std::uint8_t>& bytes, std::int64_t size, bool same) {
    const std::int64_t directory = kRaw + 32, run = kRaw + 0x100;
    const std::int64_t addresses = 0x1000, names = addresses + 4 * 0x10000;
    FillText(bytes, run, run + 255);
    const auto count = static_cast<std::uint32_t>((size - names) / 4);
    Put32(bytes, directory + 16, 1);  // ordinal base
    Put32(bytes, directory + 20, count);
    Put32(bytes, directory + 24, count);
    Put32(bytes, directory + 28, Rva(addresses));
    Put32(bytes, directory + 32, Rva(names));
    Put32(bytes, directory + 36, Rva(names));
    for (std::int64_t i = 0; i < count; ++i)
        Put32(bytes, names + 4 * i, Rva(run + (same ? 0 : i % 255)));
}

std::vector<std::uint8_t> Build(Bomb bomb, std::int64_t size) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A hint/name entry "f", a library name, a one-entry lookup table.
    const std::int64_t function = kRaw, library = kRaw + 8, table = kRaw + 16;
    bytes[function + 2] = 'f';
    const std::string dll = "a.dll";
    std::copy(dll.begin(), dll.end(), bytes.begin() + library);
    Put32(bytes, table, Rva(function));
    std::int64_t directory = kRaw + 32;
    const auto descriptor = [&](std::int64_t at, std::int64_t lookup, std::int64_t name) {
        Put32(bytes, at, Rva(lookup));
        Put32(bytes, at + 12, Rva(name));
    };
    const std::int64_t half = size / 2;
    std::uint32_t export_rva = 0;
    switch (bomb) {
        case kThunks: {
            descriptor(directory, directory + 40, library);
            for (std::int64_t at = directory + 40; at + 8 <= size; at += 4)
                Put32(bytes, at, Rva(function));
            break;
        }
        case kDescriptors:
            for (std::int64_t at = directory; at + 40 <= size; at += 20)
                descriptor(at, table, library);
            break;
        case kLibraryNames: {
            FillText(bytes, kText, half);
            const std::int64_t stretches = half - kText - 1024;
            directory = half;
            for (std::int64_t at = directory, i = 0; at + 40 <= size; at += 20, ++i)
                descriptor(at, table, kText + i % stretches);
            break;
        }
        case kEntryNames: {
            FillText(bytes, kText, half);
            const std::int64_t stretches = half - kText - 258;
            descriptor(directory, half, library);
            for (std::int64_t at = half, i = 0; at + 8 <= size; at += 4, ++i)
                Put32(bytes, at, Rva(kText + i % stretches));
            break;
        }
        case kExportRun:
        case kExportSame:
            ExportBomb(bytes, size, bomb == kExportSame);
            directory = 0;  // no import directory
            export_rva = Rva(kRaw + 32);
            break;
    }
    const auto headers = Headers(size, directory == 0 ? 0 : Rva(directory), export_rva);
    std::copy(headers.begin(), headers.end(), bytes.begin());
    return bytes;
}

struct Mode {
    const char* name;
    std::vector<std::string> args;  // then INPUT, and OUTPUT for a run
};

const Mode kModes[] = {
    {"dos", {"--dos"}},
    {"headers", {"--headers"}},
    {"imports", {"--imports"}},
    {"exports", {"--exports"}},
    // The default range, the load and the scan; a dry run writes nothing.
    {"default_run", {"--dry-run"}},
    // The window's input pick: the headers and the section table, their lines
    // and the prefilled range.
    {"window_pick", {}},
};

int WindowPick(const std::string& path, std::FILE* out) {
    try {
        const tarvix::pe::TPEFileInfo info(path, tarvix::pe::nfHex,
                                           tarvix::pe::TReadScope::kHeaders);
        for (const auto& line : info.GetFileHeaderLines()) std::fprintf(out, "%s\n", line.c_str());
        for (const auto& line : info.GetOptionalHeaderLines())
            std::fprintf(out, "%s\n", line.c_str());
        const tarvix::pe::ScanRange range = tarvix::pe::DefaultScanRange(info);
        std::fprintf(out, "%08X %08X\n", static_cast<unsigned>(range.start),
                     static_cast<unsigned>(range.length));
    } catch (const tarvix::pe::PEError&) {
        return 1;
    }
    return 0;
}

std::filesystem::path Scratch() {
    static const std::filesystem::path folder = [] {
        std::string name =
            (std::filesystem::temp_directory_path() / "tarvix-bombs-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        return std::filesystem::path(name);
    }();
    return folder;
}

struct ChildCost {
    std::int64_t peak = -1;  // peak resident size in bytes; -1 when the child failed
    double seconds = 0;      // processor time, user and system: the machine may be shared
    std::int64_t lines = 0;  // the lines it wrote
};

// A stream that counts the lines written to it and keeps nothing.
std::FILE* LineCounter(std::int64_t& lines) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        auto& counted = *static_cast<std::int64_t*>(cookie);
        for (const char* end = data + size;
             (data = static_cast<const char*>(std::memchr(data, '\n', end - data))) != nullptr;
             ++data) {
            ++counted;
        }
        return static_cast<ssize_t>(size);
    };
    return fopencookie(&lines, "w", functions);
}

double ProcessSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time of std::sort over `count` random 16-byte keys, in a child.
double SortSeconds(std::int64_t count) {
    int answer[2];
    if (pipe(answer) != 0) std::abort();
    std::fflush(nullptr);
    if (fork() == 0) {
        struct Key {
            std::uint64_t high, low;
            bool operator<(const Key& other) const {
                return high != other.high ? high < other.high : low < other.low;
            }
        };
        std::vector<Key> keys(static_cast<std::size_t>(count));
        std::uint64_t state = 0x9E3779B97F4A7C15u;
        const auto next = [&state] {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            return z ^ (z >> 31);
        };
        for (Key& key : keys) key = {next(), next()};
        const double start = ProcessSeconds();
        std::sort(keys.begin(), keys.end());
        const double seconds = ProcessSeconds() - start;
        if (write(answer[1], &seconds, sizeof seconds) != sizeof seconds) std::_Exit(1);
        std::_Exit(0);
    }
    close(answer[1]);
    double seconds = -1;
    if (read(answer[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    close(answer[0]);
    wait(nullptr);
    return seconds;
}

// Runs `mode` on `path` in a child and answers what it cost.
ChildCost CostOfChild(const Mode& mode, const std::string& path) {
    int answer[2];
    if (pipe(answer) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::int64_t lines = 0;
        std::FILE* null = LineCounter(lines);
        int status = 0;
        if (mode.args.empty()) {
            status = WindowPick(path, null);
        } else {
            std::vector<std::string> args = mode.args;
            args.push_back(path);
            if (args[0] == "--dry-run") args.push_back((Scratch() / "out.bin").string());
            status = tarvix::cli::RunCli(args, null, null);
        }
        std::fflush(null);
        if (write(answer[1], &lines, sizeof lines) != sizeof lines) status = 1;
        std::_Exit(status);
    }
    close(answer[1]);
    ChildCost cost;
    if (read(answer[0], &cost.lines, sizeof cost.lines) != sizeof cost.lines) cost.lines = 0;
    close(answer[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    cost.seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        cost.peak = std::int64_t{usage.ru_maxrss} * 1024;
    return cost;
}

void BM_Bomb(benchmark::State& state) {
    const auto bomb = static_cast<Bomb>(state.range(0));
    const std::int64_t size = state.range(1) * kMiB;
    const Mode& mode = kModes[state.range(2)];
    const std::string path = (Scratch() / "bomb.exe").string();
    // Built in a child too: the children's peaks start from this process's
    // own, which must stay small.
    std::fflush(nullptr);
    if (const pid_t builder = fork(); builder == 0) {
        const auto bytes = Build(bomb, size);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        std::_Exit(0);
    } else {
        waitpid(builder, nullptr, 0);
    }
    std::int64_t peak = 0;
    ChildCost cost;
    for (auto _ : state) {
        cost = CostOfChild(mode, path);
        peak = cost.peak;
        state.SetIterationTime(cost.seconds);
    }
    std::filesystem::remove(path);
    // The listings of the directories, set against sorting as many keys.
    const std::string_view name = mode.name;
    if ((name == "imports" || name == "exports") && cost.lines > 0) {
        const double sort_seconds = SortSeconds(cost.lines);
        state.counters["lines"] = static_cast<double>(cost.lines);
        state.counters["sort_ms"] = sort_seconds * 1e3;
        state.counters["x_sort"] = cost.seconds / sort_seconds;
    }
    const std::int64_t limit = 2 * size + 64 * kMiB;
    state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["limit_MiB"] = static_cast<double>(limit) / kMiB;
    state.SetBytesProcessed(size);
    state.SetLabel(std::string(kBombNames[bomb]) + " " + mode.name +
                   (peak < 0        ? " FAILED"
                    : peak <= limit ? " within"
                                    : " OVER"));
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
    const char* sizes = std::getenv("TARVIX_BOMB_MIB");
    std::vector<std::int64_t> mib;
    for (std::string list = sizes != nullptr ? sizes : "64,256,1024"; !list.empty();) {
        const auto comma = list.find(',');
        mib.push_back(std::stoll(list.substr(0, comma)));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    for (std::int64_t bomb = kThunks; bomb <= kExportSame; ++bomb) {
        for (const std::int64_t size : mib) {
            for (std::int64_t mode = 0; mode < std::ssize(kModes); ++mode)
                benchmark->Args({bomb, size, mode});
        }
    }
}
BENCHMARK(BM_Bomb)->Apply(Arguments)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Scratch());
    return 0;
}
