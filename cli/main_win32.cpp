// The Windows entry point: the arguments arrive as wide characters and become
// UTF-8 here, once, so the rest of tarvix-cli is the same on every system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "file_access_win32.h"
#include "wide_text.h"

namespace {

// Ctrl+C, Ctrl+Break, a closed console window, a logoff or a shutdown end
// the process; a save under way first removes its temporary file, as SIGINT
// does on Linux. The system calls this on a thread of its own.
BOOL WINAPI RemoveTemporaryBeforeTheEnd(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            tarvix::files::AbandonSaveInProgress();
            // What the system's own handler does on Windows; Wine's ends with
            // status 0, which would pass an interrupted run for a successful one.
            ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            tarvix::files::AbandonSaveInProgress();
            break;
        default:
            break;
    }
    // The system ends the process once its handlers have run.
    return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::SetConsoleCtrlHandler(RemoveTemporaryBeforeTheEnd, TRUE);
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
