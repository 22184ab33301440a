// What removing FWAITs buys, on this machine's own processor: x87 routines
// as older compilers emit them, an FWAIT after every x87 instruction, run
// natively from an executable buffer (x87 works the same in 64-bit mode),
// once as written and once after RemoveFWaits turned every FWAIT into NOP.
// Each benchmark times both, alternately (the processor time of each call),
// and reports the time of each per call of 4096 elements and the ratio. Both versions must give
// bit-identical results and the scan must change exactly the FWAITs, or the benchmark fails.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "code_image.h"
#include "run_engine.h"

namespace {

using Code = std::vector<std::uint8_t>;
constexpr std::uint8_t kFWait = 0x9B;
constexpr std::uint8_t kNop = 0x90;

// Every routine is void f(const double* a, const double* b, double* out,
// std::int64_t n) (System V: RDI, RSI, RDX, RCX), n >= 1, indexed by RAX.
struct Shape {
    const char* name;
    Code prologue;  // before the loop
    Code body;      // the loop body, x87 instructions only
    Code epilogue;  // after the loop, before RET
};

// Each x87 instruction of a routine, followed by its FWAIT.
Code WithFWaits(const std::vector<Code>& instructions) {
    Code code;
    for (const Code& instruction : instructions) {
        code.insert(code.end(), instruction.begin(), instruction.end());
        code.push_back(kFWait);
    }
    return code;
}

const Shape kShapes[] = {
    // out[i] = a[i] * b[i] + out[i], on memory operands.
    {"load_multiply_add_store",
     {},
     WithFWaits({{0xDD, 0x04, 0xC7},    // FLD qword [RDI+RAX*8]
                 {0xDC, 0x0C, 0xC6},    // FMUL qword [RSI+RAX*8]
                 {0xDC, 0x04, 0xC2},    // FADD qword [RDX+RAX*8]
                 {0xDD, 0x1C, 0xC2}}),  // FSTP qword [RDX+RAX*8]
     {}},
    // out[i] = ((b[0] * x + b[1]) * x + b[2]) * x + b[3], x = a[i] (Horner).
    {"polynomial",
     {},
     WithFWaits({{0xDD, 0x04, 0xC7},  // FLD qword [RDI+RAX*8]
                 {0xDD, 0x06},        // FLD qword [RSI]
                 {0xD8, 0xC9},        // FMUL ST(0),ST(1)
                 {0xDC, 0x46, 0x08},  // FADD qword [RSI+8]
                 {0xD8, 0xC9},        // FMUL ST(0),ST(1)
                 {0xDC, 0x46, 0x10},  // FADD qword [RSI+16]
                 {0xD8, 0xC9},        // FMUL ST(0),ST(1)
                 {0xDC, 0x46, 0x18},  // FADD qword [RSI+24]
                 {0xDD, 0x1C, 0xC2},  // FSTP qword [RDX+RAX*8]
                 {0xDD, 0xD8}}),      // FSTP ST(0)
     {}},
    // out[0] = sum of a[i] * b[i].
    {"dot_product", WithFWaits({{0xD9, 0xEE}}),  // FLDZ
     WithFWaits({{0xDD, 0x04, 0xC7},             // FLD qword [RDI+RAX*8]
                 {0xDC, 0x0C, 0xC6},             // FMUL qword [RSI+RAX*8]
                 {0xDE, 0xC1}}),                 // FADDP ST(1),ST(0)
     WithFWaits({{0xDD, 0x1A}})},                // FSTP qword [RDX]
};

// XOR EAX,EAX; prologue; loop: body; INC RAX; CMP RAX,RCX; JNE loop; epilogue; RET.
Code Assemble(const Shape& shape) {
    Code code = {0x31, 0xC0};
    code.insert(code.end(), shape.prologue.begin(), shape.prologue.end());
    const std::size_t loop = code.size();
    code.insert(code.end(), shape.body.begin(), shape.body.end());
    const Code step = {0x48, 0xFF, 0xC0, 0x48, 0x39, 0xC8};  // INC RAX; CMP RAX,RCX
    code.insert(code.end(), step.begin(), step.end());
    code.push_back(0x75);
    code.push_back(static_cast<std::uint8_t>(static_cast<std::int64_t>(loop) -
                                             static_cast<std::int64_t>(code.size() + 1)));
    code.insert(code.end(), shape.epilogue.begin(), shape.epilogue.end());
    code.push_back(0xC3);
    return code;
}

class QuietReporter : public tarvix::RunReporter {
public:
    void ClearLog() override {}
    void AppendLogLine(const std::string&) override {}
    void ShowErrorBox(const std::string&) override {}
};

// The engine's own scan over the whole routine, as tarvix-cli would run it
// on a file holding only these bytes.
Code RemovedByTheEngine(const Code& code) {
    QuietReporter reporter;
    tarvix::TRunEngine engine(reporter);
    tarvix::CodeImage.assign(code.begin(), code.end());
    engine.StartOffset = -1;
    engine.ScanLength = 0;
    engine.CheckMode = tarvix::RemovalCheckMode::kUnchecked;
    engine.RemoveFWaits();
    return Code(tarvix::CodeImage.begin(), tarvix::CodeImage.end());
}

using Routine = void (*)(const double*, const double*, double*, std::int64_t);

// The code copied into memory of its own that may be executed.
class Executable {
public:
    explicit Executable(const Code& code) : size_(code.size()) {
        memory_ =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory_ == MAP_FAILED) return;
        std::memcpy(memory_, code.data(), size_);
        if (::mprotect(memory_, size_, PROT_READ | PROT_EXEC) != 0) {
            ::munmap(memory_, size_);
            memory_ = MAP_FAILED;
        }
    }
    ~Executable() {
        if (memory_ != MAP_FAILED) ::munmap(memory_, size_);
    }
    Executable(const Executable&) = delete;
    Executable& operator=(const Executable&) = delete;

    bool Valid() const { return memory_ != MAP_FAILED; }
    Routine Get() const { return reinterpret_cast<Routine>(memory_); }

private:
    std::size_t size_;
    void* memory_ = MAP_FAILED;
};

constexpr std::int64_t kElements = 4096;

struct Data {
    std::vector<double> a, b, out;
};

Data Inputs() {
    Data data{std::vector<double>(kElements), std::vector<double>(kElements),
              std::vector<double>(kElements)};
    for (std::int64_t i = 0; i < kElements; ++i) {
        const auto k = static_cast<double>(i);
        data.a[static_cast<std::size_t>(i)] = 0.5 + k / 3000.0;
        data.b[static_cast<std::size_t>(i)] = 1.25 - k / 7000.0;
        data.out[static_cast<std::size_t>(i)] = k / 11.0;
    }
    return data;
}

bool g_failed = false;

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_Routine(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const Code written = Assemble(shape);
    const Code removed = RemovedByTheEngine(written);
    Code expected = written;
    for (auto& byte : expected) {
        if (byte == kFWait) byte = kNop;  // the routines hold no other 9B byte
    }
    if (removed != expected) {
        g_failed = true;
        state.SkipWithError("the scan did not change exactly the FWAITs");
        return;
    }
    const Executable as_written(written), without(removed);
    if (!as_written.Valid() || !without.Valid()) {
        g_failed = true;
        state.SkipWithError("no executable memory");
        return;
    }
    // Bit-identical results, from the same inputs (a routine that adds into
    // `out` runs once on each copy).
    Data first = Inputs(), second = Inputs();
    as_written.Get()(first.a.data(), first.b.data(), first.out.data(), kElements);
    without.Get()(second.a.data(), second.b.data(), second.out.data(), kElements);
    if (std::memcmp(first.out.data(), second.out.data(), kElements * sizeof(double)) != 0) {
        g_failed = true;
        state.SkipWithError("the results differ");
        return;
    }

    Data data = Inputs();
    double written_seconds = 0, removed_seconds = 0;
    // The thread's processor time: the machine may be shared, and time spent
    // in other programs is no routine's.
    const auto run = [&](Routine routine) {
        const double start = ThreadSeconds();
        routine(data.a.data(), data.b.data(), data.out.data(), kElements);
        benchmark::ClobberMemory();
        return ThreadSeconds() - start;
    };
    for (auto _ : state) {
        const double with_fwaits = run(as_written.Get());
        const double without_fwaits = run(without.Get());
        written_seconds += with_fwaits;
        removed_seconds += without_fwaits;
        state.SetIterationTime(with_fwaits + without_fwaits);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["as_written_us"] = written_seconds / n * 1e6;
    state.counters["fwaits_removed_us"] = removed_seconds / n * 1e6;
    state.counters["x_faster"] = written_seconds / removed_seconds;
    state.counters["elements"] = kElements;
    state.SetLabel(shape.name);
}
BENCHMARK(BM_Routine)->DenseRange(0, std::size(kShapes) - 1)->UseManualTime()->MinTime(1.0);

std::string ProcessorName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("processor", ProcessorName());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
