// Reads what a person sees in a window of another program, for the window's
// tests under Wine:
//   window_probe.exe geometry TITLE   the frame, the client area and the work
//                                     area, in screen coordinates
//   window_probe.exe controls TITLE   each child in tab order: id, class, the
//                                     style flags that matter, its place in
//                                     the client area, its text
//   window_probe.exe text TITLE ID    the text of one child, lines ending LF
//   window_probe.exe shot TITLE FILE  the window as the screen shows it, as
//                                     a 24-bit bitmap file
// TITLE is the window's whole title. Text is printed as UTF-8; the status is
// 1 when there is no such window or child.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "wide_text.h"

namespace {

void Print(const std::wstring& text) {
    const std::string utf8 = tarvix::Utf8FromWide(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

std::wstring Text(HWND window) {
    // WM_GETTEXT crosses processes for edit controls, where GetWindowText
    // would not ask the control.
    const auto length = ::SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const auto got = ::SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                    reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(got));
    std::wstring lines;
    for (const wchar_t c : text)
        if (c != L'\r') lines += c;
    return lines;
}

std::wstring Escaped(const std::wstring& text) {
    std::wstring escaped;
    for (const wchar_t c : text) escaped += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
    return escaped;
}

int Geometry(HWND window) {
    RECT frame{};
    ::GetWindowRect(window, &frame);
    RECT client{};
    ::GetClientRect(window, &client);
    POINT origin{0, 0};
    ::ClientToScreen(window, &origin);
    MONITORINFO screen{};
    screen.cbSize = sizeof screen;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &screen);
    std::printf("frame %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
                frame.bottom - frame.top);
    std::printf("client %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
    std::printf("work %ld %ld %ld %ld\n", screen.rcWork.left, screen.rcWork.top,
                screen.rcWork.right - screen.rcWork.left, screen.rcWork.bottom - screen.rcWork.top);
    const LONG style = ::GetWindowLongW(window, GWL_STYLE);
    std::printf("frame-style%s%s%s%s\n", style & WS_THICKFRAME ? " sizable" : "",
                style & WS_MINIMIZEBOX ? " minimize" : "",
                style & WS_MAXIMIZEBOX ? " maximize" : "", style & WS_SYSMENU ? " close" : "");
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    if (::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &thread) &&
        thread.hwndFocus != nullptr)
        std::printf("focus %d\n", ::GetDlgCtrlID(thread.hwndFocus));
    return 0;
}

int Controls(HWND window) {
    POINT origin{0, 0};
    ::ClientToScreen(window, &origin);
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t window_class[64] = {};
        ::GetClassNameW(child, window_class, 64);
        const LONG style = ::GetWindowLongW(child, GWL_STYLE);
        RECT place{};
        ::GetWindowRect(child, &place);
        std::wstring flags;
        if (style & WS_TABSTOP) flags += L" tabstop";
        if (style & WS_DISABLED) flags += L" disabled";
        if (style & WS_VSCROLL) flags += L" vscroll";
        if (style & WS_HSCROLL) flags += L" hscroll";
        const std::wstring kind = window_class;
        if (_wcsicmp(kind.c_str(), L"Edit") == 0) {
            if (style & ES_READONLY) flags += L" readonly";
            if (style & ES_MULTILINE) flags += L" multiline";
            if (style & ES_AUTOHSCROLL) flags += L" autohscroll";
        }
        std::printf("%d\t", ::GetDlgCtrlID(child));
        Print(kind);
        std::printf("\t%ld %ld %ld %ld\t", place.left - origin.x, place.top - origin.y,
                    place.right - place.left, place.bottom - place.top);
        Print(flags.empty() ? L"-" : flags.substr(1));
        std::printf("\t");
        Print(Escaped(Text(child)));
        std::printf("\n");
    }
    return 0;
}

int Shot(HWND window, const wchar_t* path) {
    RECT frame{};
    ::GetWindowRect(window, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const HDC screen = ::GetDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    const HBITMAP picture = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HDC memory = ::CreateCompatibleDC(screen);
    const HGDIOBJ old = ::SelectObject(memory, picture);
    ::BitBlt(memory, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY);
    ::GdiFlush();
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;  // "BM"
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = header.bfOffBits + size;
    info.bmiHeader.biSizeImage = size;
    FILE* out = _wfopen(path, L"wb");
    const bool written = out != nullptr && std::fwrite(&header, sizeof header, 1, out) == 1 &&
                         std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                         std::fwrite(bits, 1, size, out) == size;
    if (out != nullptr) std::fclose(out);
    ::SelectObject(memory, old);
    ::DeleteDC(memory);
    ::DeleteObject(picture);
    ::ReleaseDC(nullptr, screen);
    return written ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_probe geometry|controls|text TITLE [ID]\n");
        return 2;
    }
    const std::wstring mode = argv[1];
    const HWND window = ::FindWindowW(nullptr, argv[2]);
    if (window == nullptr || !::IsWindowVisible(window)) return 1;
    if (mode == L"geometry") return Geometry(window);
    if (mode == L"controls") return Controls(window);
    if (mode == L"shot" && argc > 3) return Shot(window, argv[3]);
    if (mode == L"text" && argc > 3) {
        const HWND child = ::GetDlgItem(window, _wtoi(argv[3]));
        if (child == nullptr) return 1;
        Print(Text(child));
        return 0;
    }
    return 2;
}
