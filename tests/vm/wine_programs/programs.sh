# Wine's own 32-bit programs that run once with Wine's original runtime DLLs
# and once with the copies tarvix-cli patched (checks/wine_programs.sh). All
# of them import ucrtbase.dll and most ntdll.dll; cscript's VBScript and
# JScript engines also oleaut32.dll, whose currency conversions hold removed
# FWAITs and are reached by VBScript's CCur arithmetic.
#
#   program NAME TEXT COMMAND [ARGS...]
#
# NAME names the test (vm_wine_program_NAME). The original run's standard
# output must contain TEXT, so that a program that fails the same way twice
# does not pass. COMMAND runs under `wine` (the 32-bit loader) in a fresh
# copy of the folder input/. Each program costs the machine 15 to 40 s a run
# (the Windows process's start under emulation); cmd's built-in commands run
# in the one cmd process.
program cmd       x86                cmd /c 'echo %PROCESSOR_ARCHITECTURE%& set /a 6*7& echo.& set /a -17/5& echo.& set /a 0x1F+010& echo.& ver& if 10 GTR 9 echo greater& copy /y numbers.txt numbers2.txt& dir /b /on *.txt& type numbers2.txt& del numbers2.txt& for /l %i in (1,3,10) do @echo %i'
program reg       'CurrentVersion    REG_SZ    6.1' reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion'
program vbscript  3703.7034          cscript //nologo currency.vbs
program jscript   0.841470984807897  cscript //nologo math.js
program find      '---------- NUMBERS.TXT' find wine numbers.txt
program xcopy     '1 file(s) copied' xcopy numbers.txt copied\\ /i /y
