// Decodes byte ranges of a file linearly with Capstone and says, for each
// given position, whether an FWAIT starts there right after an x87
// instruction. A byte that decodes as nothing is stepped over.
//
// Usage: capstone_sweep FILE START:SIZE ... -- POSITION ...
// Prints one line per position: "POSITION fwait" or "POSITION no".
#include <capstone/capstone.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool IsPrefix(std::uint8_t byte) {
    switch (byte) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3:
            return true;
        default:
            return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return 1;
    // length[i]: the length of the instruction the sweep starts at i, or 0.
    std::vector<std::uint8_t> length(file.size(), 0);
    int arg = 2;
    for (; arg < argc && std::string(argv[arg]) != "--"; ++arg) {
        unsigned long long start = 0, size = 0;
        if (std::sscanf(argv[arg], "%llu:%llu", &start, &size) != 2) return 2;
        if (start >= file.size()) continue;
        if (size > file.size() - start) size = file.size() - start;
        cs_insn* insn = cs_malloc(handle);
        const std::uint8_t* code = file.data() + start;
        std::size_t left = size;
        std::uint64_t address = start;
        while (left > 0) {
            if (cs_disasm_iter(handle, &code, &left, &address, insn)) {
                length[insn->address] = static_cast<std::uint8_t>(insn->size);
            } else {
                ++code;
                --left;
                ++address;
            }
        }
        cs_free(insn, 1);
    }
    for (++arg; arg < argc; ++arg) {
        const std::size_t position = std::stoull(argv[arg]);
        bool fwait = position < file.size() && length[position] != 0 && file[position] == 0x9B;
        bool after_x87 = false;
        for (std::size_t back = 1; fwait && back <= 15 && back <= position; ++back) {
            const std::size_t start = position - back;
            if (length[start] == 0) continue;
            if (length[start] == back) {
                std::size_t opcode = start;
                while (opcode < position && IsPrefix(file[opcode])) ++opcode;
                after_x87 = opcode < position && (file[opcode] & 0xF8) == 0xD8;
            }
            break;
        }
        std::printf("%zu %s\n", position, fwait && after_x87 ? "fwait" : "no");
    }
    cs_close(&handle);
    return 0;
}
