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
//   window_probe.exe click TITLE ID LOG_ID
//                                     clicks a button and waits until the
//                                     window has handled the click and
//                                     painted; prints the milliseconds that
//                                     took, the log's line count and its
//                                     first and last visible lines' numbers
//   window_probe.exe view TITLE ID    a multi-line control's line count and
//                                     the lines in view, as click prints them
//   window_probe.exe rows TITLE ID    each row in view of a multi-line
//                                     control: the screen x and y of its
//                                     start, the screen x of the control's
//                                     right edge, the row height, its first
//                                     and end character indexes in the text
//   window_probe.exe clipboard        the clipboard's text, CR LF kept
//   window_probe.exe menu             status 0 while a popup menu is open
// TITLE is the window's whole title. Text is printed as UTF-8; the status is
// 1 when there is no such window or child.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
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

// The rows of a multi-line control: how many, the first and the last wholly
// in view, and their height.
struct LogRows {
    long count;
    long first;
    long last;  // the last row wholly in view
    int height;
};

LogRows RowsInView(HWND log) {
    // The first visible row and as many as fit.
    const auto lines = ::SendMessageW(log, EM_GETLINECOUNT, 0, 0);
    const auto first = ::SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
    RECT area{};
    ::SendMessageW(log, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&area));
    const auto first_char = ::SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(first), 0);
    const auto second_char = ::SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(first + 1), 0);
    const LRESULT top = ::SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(first_char), 0);
    const LRESULT next = ::SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(second_char), 0);
    const int line_height = std::max(1, static_cast<int>(static_cast<short>(HIWORD(next))) -
                                            static_cast<int>(static_cast<short>(HIWORD(top))));
    const auto last = first + (area.bottom - area.top) / line_height - 1;
    return {static_cast<long>(lines), static_cast<long>(first),
            static_cast<long>(std::min<LRESULT>(last, lines - 1)), line_height};
}

void PrintView(HWND log) {
    const LogRows rows = RowsInView(log);
    std::printf("%ld lines, lines %ld to %ld in view\n", rows.count, rows.first + 1, rows.last + 1);
}

// Each row in view: where its first character stands on the screen, the
// log's right edge, and the row's first and end character indexes in the
// log's text (the end before the line break).
int Rows(HWND log) {
    const LogRows rows = RowsInView(log);
    const auto length = ::SendMessageW(log, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(
        ::SendMessageW(log, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
    RECT client{};
    ::GetClientRect(log, &client);
    POINT right{client.right - 1, 0};
    ::ClientToScreen(log, &right);
    for (long row = rows.first; row <= rows.last; ++row) {
        const auto start = ::SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(row), 0);
        auto end = row + 1 < rows.count
                       ? ::SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(row + 1), 0)
                       : static_cast<LRESULT>(text.size());
        if (end >= 2 && text.compare(static_cast<size_t>(end) - 2, 2, L"\r\n") == 0) end -= 2;
        const LRESULT place = ::SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(start), 0);
        POINT left{static_cast<short>(LOWORD(place)), static_cast<short>(HIWORD(place))};
        ::ClientToScreen(log, &left);
        std::printf("%ld %ld %ld %d %ld %ld\n", left.x, left.y, right.x, rows.height,
                    static_cast<long>(start), static_cast<long>(end));
    }
    return 0;
}

// The clipboard's text, as it is (CR LF line ends kept).
int Clipboard() {
    if (!::OpenClipboard(nullptr)) return 1;
    const HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    const auto* text = data != nullptr ? static_cast<const wchar_t*>(::GlobalLock(data)) : nullptr;
    if (text != nullptr) {
        Print(text);
        ::GlobalUnlock(data);
    }
    ::CloseClipboard();
    return text != nullptr ? 0 : 1;
}

int ClickAndTime(HWND window, int button_id, int log_id) {
    const HWND button = ::GetDlgItem(window, button_id);
    const HWND log = ::GetDlgItem(window, log_id);
    if (button == nullptr || log == nullptr) return 1;
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    LARGE_INTEGER end{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    // BM_CLICK returns once the window's click handler has: a run is
    // synchronous in it. The paint that follows is forced and waited for:
    // the last message is answered only after the paint has ended, also
    // when the window's own loop had begun painting already.
    ::SendMessageW(button, BM_CLICK, 0, 0);
    ::RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::SendMessageW(log, WM_NULL, 0, 0);
    ::QueryPerformanceCounter(&end);
    const double milliseconds = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                                static_cast<double>(frequency.QuadPart);
    std::printf("%.1f ms, ", milliseconds);
    PrintView(log);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    if (argc < 2 ||
        (argc < 3 && std::wstring(argv[1]) != L"clipboard" && std::wstring(argv[1]) != L"menu")) {
        std::fprintf(
            stderr,
            "usage: window_probe geometry|controls|text|view|rows|shot|click TITLE [ID|FILE] "
            "[LOG_ID] | clipboard | menu\n");
        return 2;
    }
    const std::wstring mode = argv[1];
    if (mode == L"clipboard") return Clipboard();
    if (mode == L"menu") {
        // Popup menus are windows of the system's class #32768.
        const HWND menu = ::FindWindowW(
            reinterpret_cast<const wchar_t*>(static_cast<ULONG_PTR>(0x8000)), nullptr);
        return menu != nullptr && ::IsWindowVisible(menu) ? 0 : 1;
    }
    const HWND window = ::FindWindowW(nullptr, argv[2]);
    if (window == nullptr || !::IsWindowVisible(window)) return 1;
    if (mode == L"geometry") return Geometry(window);
    if (mode == L"controls") return Controls(window);
    if (mode == L"shot" && argc > 3) return Shot(window, argv[3]);
    if (mode == L"click" && argc > 4) return ClickAndTime(window, _wtoi(argv[3]), _wtoi(argv[4]));
    if (argc > 3) {
        const HWND child = ::GetDlgItem(window, _wtoi(argv[3]));
        if (child == nullptr) return 1;
        if (mode == L"view") {
            PrintView(child);
            return 0;
        }
        if (mode == L"rows") return Rows(child);
        if (mode == L"text") {
            Print(Text(child));
            return 0;
        }
    }
    return 2;
}
