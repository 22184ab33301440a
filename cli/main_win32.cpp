// The Windows entry point: the arguments arrive as wide characters and become
// UTF-8 here, once, so the rest of tarvix-cli is the same on every system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "wide_text.h"

int wmain(int argc, wchar_t** argv) {
    // Binary streams: the log and the messages end lines with LF, as on
    // Linux, and pass UTF-8 paths through byte for byte.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // A console shows those UTF-8 bytes as the characters they encode; its
    // own code page comes back at the end, for the programs run after us.
    const UINT console_code_page = ::GetConsoleOutputCP();
    if (console_code_page != 0) ::SetConsoleOutputCP(CP_UTF8);
    // Full buffering: a run can log millions of lines.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(tarvix::Utf8FromWide(argv[i]));
    const int status = tarvix::cli::RunCli(args, stdout, stderr);
    std::fflush(stdout);
    if (console_code_page != 0) ::SetConsoleOutputCP(console_code_page);
    return status;
}
