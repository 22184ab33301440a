// Measures local decoding against the reached code: for every candidate of
// the plain rule in a PE file that the reached code decides (confirmed or
// contradicted), what local decoding alone would have said.
//
// Usage: check_probe FILE
// Prints one line: "confirmed C supported_by_local S contradicted D supported_by_local T".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "byte_reader.h"
#include "removal_check.h"
#include "x87_decoder.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    using tarvix::check::Verdict;
    const auto check = tarvix::check::RemovalCheck::ForImage(image);
    long confirmed = 0, confirmed_local = 0, contradicted = 0, contradicted_local = 0;
    const tarvix::ByteReader reader(image);
    for (std::int64_t fwait = 2; check && fwait < reader.Size(); ++fwait) {
        if (image[static_cast<std::size_t>(fwait)] != 0x9B) continue;
        for (int distance = 2; distance <= 7; ++distance) {
            if (tarvix::x87::InstructionLength(reader, fwait - distance) != distance) continue;
            const std::int64_t start = fwait - distance;
            const Verdict verdict = check->Judge(start, fwait).verdict;
            const bool local = check->JudgeLocally(start, fwait) == Verdict::kLocallySupported;
            if (verdict == Verdict::kConfirmed) {
                ++confirmed;
                confirmed_local += local;
            } else if (verdict == Verdict::kContradicted) {
                ++contradicted;
                contradicted_local += local;
            }
            break;
        }
    }
    std::printf("confirmed %ld supported_by_local %ld contradicted %ld supported_by_local %ld\n",
                confirmed, confirmed_local, contradicted, contradicted_local);
    return 0;
}
