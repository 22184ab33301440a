#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// A standard stream started closed would hand its number to the next file
// opened, the temporary output among them, and the log would land in it.
// Each closed one is taken by /dev/null opened read-only, so writing to it
// still fails and is reported as before.
void KeepStandardStreamsTaken() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (taken >= 0 && taken != fd) ::close(taken);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    KeepStandardStreamsTaken();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return tarvix::cli::RunCli(args, stdout, stderr);
}
