// Runs the FWAIT removal in each mode over many generated fixed-base images
// (layout_generator.h) and compares what each removes with the truth the
// generator knows: the default mode and --strict must remove no 9B that is
// not a real FWAIT. Prints the share of the real FWAITs each mode removes, by
// how their code is reached, and where the false 9B bytes lie.
//
// usage: layout_check [--seed N] [--layouts N] [--verbose] [--write DIR]
//                     [--known-unsafe FILE]
//   --seed N     the first layout's seed (default 1); layout i has seed N + i
//   --layouts N  how many layouts (default 3000)
//   --verbose    every false removal, with its file offset and region, and
//                every real FWAIT a checked mode keeps
//   --write DIR  writes each layout as DIR/layout-SEED.exe, for tarvix-cli
//   --known-unsafe FILE
//                the seeds (one a line, # comments) of layouts in which the
//                default mode is known to remove a false 9B; such a layout
//                does not fail the run, but one of them that no longer
//                removes a false 9B does, so the list can only shrink.
//                --strict is never excused.
// A failing layout is reproduced by `layout_check --seed SEED --layouts 1`.
// Exit status: 0 no false removal, 1 a false removal or a generator fault,
// 2 wrong usage.

#include <Zydis/Zydis.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "code_image.h"
#include "layout_generator.h"
#include "run_engine.h"
#include "run_reporter.h"

namespace {

using tarvix::RemovalCheckMode;
using namespace tarvix::layouts;

class SilentReporter : public tarvix::RunReporter {
public:
    void ClearLog() override {}
    void AppendLogLine(const std::string&) override {}
    void ShowErrorBox(const std::string&) override {}
};

struct Mode {
    const char* name;
    RemovalCheckMode mode;
    bool must_be_safe;
};
constexpr std::array<Mode, 3> kModes = {{{"default", RemovalCheckMode::kDefault, true},
                                         {"--strict", RemovalCheckMode::kStrict, true},
                                         {"--unchecked", RemovalCheckMode::kUnchecked, false}}};

struct Tally {
    std::array<std::int64_t, kReaches.size()> removed{};
    std::array<std::int64_t, kRegionCount> false_removed{};
    std::int64_t layouts_with_false = 0;
};

std::set<std::int64_t> Removed(const std::vector<std::uint8_t>& image, RemovalCheckMode mode) {
    SilentReporter reporter;
    tarvix::TRunEngine engine(reporter);
    engine.CheckMode = mode;
    tarvix::CodeImage.assign(image.begin(), image.end());
    engine.RemoveFWaits();
    std::set<std::int64_t> changed;
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (tarvix::CodeImage[i] != image[i]) changed.insert(static_cast<std::int64_t>(i));
    }
    return changed;
}

// The generator's code must be the instructions it meant: Zydis decodes
// each at the length the generator wrote.
bool CodeDecodesAsWritten(const ZydisDecoder& decoder, const Layout& layout, std::uint64_t seed) {
    for (const auto& [offset, length] : layout.instructions) {
        ZydisDecodedInstruction instruction;
        const auto status = ZydisDecoderDecodeInstruction(
            &decoder, nullptr, layout.image.data() + offset,
            layout.image.size() - static_cast<std::size_t>(offset), &instruction);
        if (!ZYAN_SUCCESS(status) || instruction.length != length) {
            std::printf(
                "generator fault (seed %llu): the instruction at file offset 0x%llX does not "
                "decode "
                "as %d bytes\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(offset),
                length);
            return false;
        }
    }
    return true;
}

void WriteImage(const std::string& folder, std::uint64_t seed,
                const std::vector<std::uint8_t>& image) {
    const std::string path = folder + "/layout-" + std::to_string(seed) + ".exe";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    std::printf("  written to %s\n", path.c_str());
}

double Percent(std::int64_t part, std::int64_t whole) {
    return whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

struct Options {
    std::uint64_t seed = 1;
    std::int64_t layouts = 3000;
    bool verbose = false;
    std::string write;
    std::set<std::uint64_t> known_unsafe;  // seeds whose default mode is not yet safe
};

bool ReadSeeds(const std::string& path, std::set<std::uint64_t>& seeds) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long long seed = std::strtoull(line.c_str(), &end, 10);
        if (end == line.c_str()) return false;
        seeds.insert(seed);
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seed" && has_value) {
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (arg == "--layouts" && has_value) {
            options.layouts = std::strtoll(argv[++i], nullptr, 0);
        } else if (arg == "--write" && has_value) {
            options.write = argv[++i];
        } else if (arg == "--known-unsafe" && has_value) {
            if (!ReadSeeds(argv[++i], options.known_unsafe)) return false;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            return false;
        }
    }
    return options.layouts > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: layout_check [--seed N] [--layouts N] [--verbose] [--write DIR] "
                     "[--known-unsafe FILE]\n");
        return 2;
    }
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);

    std::array<std::int64_t, kReaches.size()> real_total{};
    std::array<std::int64_t, kRegionCount> false_candidates{};
    std::array<Tally, kModes.size()> tallies{};
    std::vector<std::uint64_t> failing;       // layouts with a false removal not excused
    std::vector<std::uint64_t> excused;       // listed as known-unsafe, and still are
    std::set<std::uint64_t> listed_in_range;  // listed seeds this run covers
    bool generator_fault = false;

    for (std::int64_t n = 0; n < options.layouts; ++n) {
        const std::uint64_t seed = options.seed + static_cast<std::uint64_t>(n);
        const Layout layout = GenerateLayout(seed);
        if (!CodeDecodesAsWritten(decoder, layout, seed)) {
            generator_fault = true;
            continue;
        }
        std::set<std::int64_t> real;
        for (const RealFWait& fwait : layout.real) {
            real.insert(fwait.offset);
            ++real_total[static_cast<int>(fwait.reach)];
        }
        bool layout_fails = false;
        for (std::size_t m = 0; m < kModes.size(); ++m) {
            const std::set<std::int64_t> removed = Removed(layout.image, kModes[m].mode);
            Tally& tally = tallies[m];
            for (const RealFWait& fwait : layout.real) {
                const bool gone = removed.count(fwait.offset) != 0;
                tally.removed[static_cast<int>(fwait.reach)] += gone;
                if (options.verbose && !gone && kModes[m].must_be_safe) {
                    std::printf("seed %llu, %s: kept the real FWAIT at file offset 0x%llX (%s)\n",
                                static_cast<unsigned long long>(seed), kModes[m].name,
                                static_cast<unsigned long long>(fwait.offset),
                                ReachName(fwait.reach));
                }
            }
            bool any_false = false;
            for (const std::int64_t offset : removed) {
                if (real.count(offset) != 0) continue;
                const Region region = layout.RegionAt(offset);
                ++tally.false_removed[static_cast<int>(region)];
                if (kModes[m].mode == RemovalCheckMode::kUnchecked) {
                    ++false_candidates[static_cast<int>(region)];
                    continue;
                }
                any_false = true;
                if (options.verbose) {
                    std::printf("seed %llu, %s: removed the 9B at file offset 0x%llX (%s)\n",
                                static_cast<unsigned long long>(seed), kModes[m].name,
                                static_cast<unsigned long long>(offset), RegionName(region));
                }
            }
            tally.layouts_with_false += any_false;
            if (any_false && kModes[m].mode == RemovalCheckMode::kDefault &&
                options.known_unsafe.count(seed) != 0) {
                excused.push_back(seed);
                continue;
            }
            layout_fails |= any_false;
            if (kModes[m].mode == RemovalCheckMode::kUnchecked && tally.removed != real_total) {
                // Every real FWAIT follows an x87 instruction: the plain rule finds it.
                std::printf("generator fault (seed %llu): the plain rule misses a real FWAIT\n",
                            static_cast<unsigned long long>(seed));
                generator_fault = true;
                tally.removed = real_total;
            }
        }
        if (layout_fails) failing.push_back(seed);
        if (options.known_unsafe.count(seed) != 0) listed_in_range.insert(seed);
        if (!options.write.empty()) WriteImage(options.write, seed, layout.image);
    }

    std::int64_t reals = 0;
    for (const std::int64_t count : real_total) reals += count;
    std::int64_t falses = 0;
    for (const std::int64_t count : false_candidates) falses += count;
    std::printf(
        "%lld layouts from seed %llu: %lld real FWAITs, %lld false candidates of the plain rule\n",
        static_cast<long long>(options.layouts), static_cast<unsigned long long>(options.seed),
        static_cast<long long>(reals), static_cast<long long>(falses));
    std::printf("  false candidates by region:");
    for (int r = 0; r < kRegionCount; ++r) {
        if (false_candidates[r] != 0)
            std::printf(" %s %lld;", RegionName(static_cast<Region>(r)),
                        static_cast<long long>(false_candidates[r]));
    }
    std::printf("\n");
    bool unsafe = false;
    for (std::size_t m = 0; m < kModes.size(); ++m) {
        const Tally& tally = tallies[m];
        std::printf("%s: real FWAITs removed:", kModes[m].name);
        for (const Reach reach : kReaches) {
            const int r = static_cast<int>(reach);
            std::printf(" %s %lld/%lld (%.1f%%);", ReachName(reach),
                        static_cast<long long>(tally.removed[r]),
                        static_cast<long long>(real_total[r]),
                        Percent(tally.removed[r], real_total[r]));
        }
        std::printf("\n");
        if (!kModes[m].must_be_safe) continue;
        std::int64_t wrong = 0;
        for (const std::int64_t count : tally.false_removed) wrong += count;
        std::printf("%s: %lld false 9B removed in %lld layouts", kModes[m].name,
                    static_cast<long long>(wrong),
                    static_cast<long long>(tally.layouts_with_false));
        const char* separator = ":";
        for (int r = 0; r < kRegionCount; ++r) {
            if (tally.false_removed[r] == 0) continue;
            std::printf("%s %s %lld", separator, RegionName(static_cast<Region>(r)),
                        static_cast<long long>(tally.false_removed[r]));
            separator = ";";
        }
        std::printf("\n");
    }
    unsafe = !failing.empty();
    if (!excused.empty()) {
        std::printf(
            "KNOWN UNSAFE: the default mode still removes a false 9B in %zu listed layouts:",
            excused.size());
        for (const std::uint64_t seed : excused)
            std::printf(" %llu", static_cast<unsigned long long>(seed));
        std::printf("\n");
    }
    for (const std::uint64_t seed : excused) listed_in_range.erase(seed);
    if (!listed_in_range.empty()) {
        std::printf(
            "FAIL: these listed layouts are safe now; take them off the known-unsafe list:");
        for (const std::uint64_t seed : listed_in_range)
            std::printf(" %llu", static_cast<unsigned long long>(seed));
        std::printf("\n");
        unsafe = true;
    }
    if (!failing.empty()) {
        std::printf("FAIL: false removals in %zu layouts; the first ones: seeds", failing.size());
        for (std::size_t i = 0; i < failing.size() && i < 10; ++i)
            std::printf(" %llu", static_cast<unsigned long long>(failing[i]));
        std::printf("\n  reproduce one with: layout_check --seed %llu --layouts 1 --verbose\n",
                    static_cast<unsigned long long>(failing.front()));
    }
    if (generator_fault)
        std::printf("FAIL: the generator wrote what it did not mean (see above)\n");
    return unsafe || generator_fault ? 1 : 0;
}
