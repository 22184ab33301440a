#pragma once

#include <string_view>

// Imported functions that never return to their caller: a CALL to one of them
// is not followed by code, whatever bytes come after it. Matched by exact
// name, whichever library exports it.
namespace tarvix::pe {

inline constexpr std::string_view kNoReturnImports[] = {
    // KERNEL32 and NTDLL: the process or the thread ends.
    "ExitProcess",
    "ExitThread",
    "FreeLibraryAndExitThread",
    "FatalExit",
    "FatalAppExitA",
    "FatalAppExitW",
    "RaiseFailFastException",
    "RtlExitUserProcess",
    "RtlExitUserThread",
    // The C runtime.
    "exit",
    "_exit",
    "_Exit",
    "quick_exit",
    "abort",
    "_amsg_exit",
    "longjmp",
    "_longjmp",
    "_invalid_parameter_noinfo_noreturn",
    // The C++ runtime: throw and terminate.
    "_CxxThrowException",
    "__std_terminate",
    "terminate",
};

inline bool IsNoReturnImport(std::string_view name) {
    for (const std::string_view known : kNoReturnImports) {
        if (known == name) return true;
    }
    return false;
}

}  // namespace tarvix::pe
