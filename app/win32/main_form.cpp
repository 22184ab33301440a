#include "main_form.h"

#include <commdlg.h>

#include <algorithm>
#include <iterator>

#include "form_layout.h"
#include "log_view.h"
#include "wide_text.h"

namespace tarvix::app::win32 {
namespace {

constexpr const wchar_t* kWindowClass = L"TarvixMainForm";
constexpr const wchar_t* kCaption = L"Tarvix by the Tarvix developers (https://tarvix.invalid)";
// A fixed dialog frame: a close box, no minimise or maximise box, no sizing.
constexpr DWORD kFrameStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFrameExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
// The window's font, 8 points (11 pixels at 96 pixels per inch).
constexpr const wchar_t* kFontFace = L"MS Sans Serif";
constexpr int kFontPoints = 8;
constexpr int kPictureSize = 16;
// The gap between a button's picture and its caption.
constexpr int kPictureGap = 4;
// The least gap between a label and its field.
constexpr int kLabelGap = 4;
// Posted once the window is up: picks the file named on the command line.
constexpr UINT kPickInputAtStart = WM_APP + 1;
// Common dialogs take a path of up to 32,767 characters and its terminator.
constexpr DWORD kLongestPath = 32768;

// A function of user32 that older Windows lacks, or nullptr.
template <typename Function>
Function User32Function(const char* name) {
    const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

UINT WindowDpi(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto get_dpi = User32Function<GetDpiForWindowFunction>("GetDpiForWindow");
    if (get_dpi != nullptr) return get_dpi(window);
    const HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
    ::ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

// The window's outer size for a client area of the table's size at `dpi`.
SIZE FrameSize(UINT dpi) {
    using AdjustFunction = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust_for_dpi = User32Function<AdjustFunction>("AdjustWindowRectExForDpi");
    const int dpi_value = static_cast<int>(dpi);
    RECT frame{0, 0, ::MulDiv(kClientWidth, dpi_value, USER_DEFAULT_SCREEN_DPI),
               ::MulDiv(kClientHeight, dpi_value, USER_DEFAULT_SCREEN_DPI)};
    if (adjust_for_dpi != nullptr)
        adjust_for_dpi(&frame, kFrameStyle, FALSE, kFrameExStyle, dpi);
    else
        ::AdjustWindowRectEx(&frame, kFrameStyle, FALSE, kFrameExStyle);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

// Text for a control. The engine's text is UTF-8; a stray byte that is not
// (from a crafted file) shows as U+FFFD rather than hiding the whole line.
std::wstring Shown(const std::string& text) {
    if (auto wide = WideFromUtf8(text)) return *wide;
    const int size = static_cast<int>(text.size());
    std::wstring lossy(static_cast<size_t>(size), L'\0');
    lossy.resize(static_cast<size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, lossy.data(), size)));
    return lossy;
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The window's font at `dpi`; `average_width` 0 for its own proportions, or
// the average character width of a narrowed copy.
HFONT WindowFont(UINT dpi, int average_width) {
    return ::CreateFontW(-::MulDiv(kFontPoints, static_cast<int>(dpi), 72), average_width, 0, 0,
                         FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kFontFace);
}

// How wide `text` is in `font`, drawn in `window`.
int TextWidth(HWND window, HFONT font, const std::wstring& text) {
    const HDC dc = ::GetDC(window);
    const HGDIOBJ old_font = ::SelectObject(dc, font);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    ::SelectObject(dc, old_font);
    ::ReleaseDC(window, dc);
    return static_cast<int>(size.cx);
}

int FontAverageCharWidth(HWND window, HFONT font) {
    const HDC dc = ::GetDC(window);
    const HGDIOBJ old_font = ::SelectObject(dc, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    ::SelectObject(dc, old_font);
    ::ReleaseDC(window, dc);
    return static_cast<int>(metrics.tmAveCharWidth);
}

const ControlRow& RowOf(ControlId id) {
    return *std::find_if(std::begin(kControls), std::end(kControls),
                         [id](const ControlRow& row) { return row.id == id; });
}

ControlId FieldControl(MainFormView::Field field) {
    switch (field) {
        case MainFormView::Field::kInputFileName:
            return kInputFileNameEdit;
        case MainFormView::Field::kOutputFileName:
            return kOutputFileNameEdit;
        case MainFormView::Field::kStart:
            return kStartEdit;
        case MainFormView::Field::kLength:
            return kLengthEdit;
    }
    return kStartEdit;
}

// The states a themed push button draws, in the order of its image list.
enum ButtonState : int { kNormal, kHot, kPressed, kDisabled, kDefaulted, kStylusHot, kStates };

// The image list of a button: its picture for each state, the strip's right
// half for the disabled one. Pixels of the strip's bottom-left colour are
// transparent.
HIMAGELIST ButtonPictureList(HINSTANCE instance, int picture) {
    const auto strip = static_cast<HBITMAP>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(picture), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (strip == nullptr) return nullptr;
    const HDC screen = ::GetDC(nullptr);
    const HDC from = ::CreateCompatibleDC(screen);
    const HDC to = ::CreateCompatibleDC(screen);
    const HBITMAP states = ::CreateCompatibleBitmap(screen, kPictureSize * kStates, kPictureSize);
    const HGDIOBJ old_from = ::SelectObject(from, strip);
    const HGDIOBJ old_to = ::SelectObject(to, states);
    const COLORREF transparent = ::GetPixel(from, 0, kPictureSize - 1);
    for (int state = kNormal; state < kStates; ++state) {
        const int source = state == kDisabled ? kPictureSize : 0;
        ::BitBlt(to, state * kPictureSize, 0, kPictureSize, kPictureSize, from, source, 0, SRCCOPY);
    }
    ::SelectObject(from, old_from);
    ::SelectObject(to, old_to);
    ::DeleteDC(from);
    ::DeleteDC(to);
    ::ReleaseDC(nullptr, screen);
    const HIMAGELIST list =
        ::ImageList_Create(kPictureSize, kPictureSize, ILC_COLOR24 | ILC_MASK, kStates, 0);
    ::ImageList_AddMasked(list, states, transparent);
    ::DeleteObject(states);
    ::DeleteObject(strip);
    return list;
}

}  // namespace

TMainForm::TMainForm(HINSTANCE instance)
    : MainFormBehaviour(static_cast<MainFormView&>(*this)), instance_(instance) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &TMainForm::WindowProc;
    window_class.hInstance = instance;
    window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(TARVIX_APPLICATION_ICON));
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    window_class.lpszClassName = kWindowClass;
    ::RegisterClassExW(&window_class);
    RegisterLogViewClass(instance);
    ::CreateWindowExW(kFrameExStyle, kWindowClass, kCaption, kFrameStyle, CW_USEDEFAULT,
                      CW_USEDEFAULT, 0, 0, nullptr, nullptr, instance, this);
    CreateControls();
    LayOut(WindowDpi(window_));
    const SIZE frame = FrameSize(dpi_);
    ::SetWindowPos(window_, nullptr, 0, 0, frame.cx, frame.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetButtonPictures();
}

TMainForm::~TMainForm() {
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (font_ != nullptr) ::DeleteObject(font_);
    for (const HFONT narrowed : narrowed_fonts_) ::DeleteObject(narrowed);
    for (const HIMAGELIST list : pictures_) ::ImageList_Destroy(list);
}

void TMainForm::CreateControls() {
    for (const ControlRow& row : kControls) {
        ::CreateWindowExW(row.ex_style, row.window_class, row.caption, row.style, 0, 0, 0, 0,
                          window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), instance_,
                          nullptr);
    }
}

void TMainForm::LayOut(UINT dpi) {
    dpi_ = dpi;
    const auto scale = [dpi](int pixels) {
        return ::MulDiv(pixels, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    };
    const ControlRow& group = RowOf(kLogGroupBox);
    for (const ControlRow& row : kControls) {
        const int left = row.left + (row.in_log_group_box ? group.left : 0);
        const int top = row.top + (row.in_log_group_box ? group.top : 0);
        ::SetWindowPos(Control(row.id), nullptr, scale(left), scale(top), scale(row.width),
                       scale(row.height), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    const HFONT old_font = font_;
    font_ = WindowFont(dpi, 0);
    for (const ControlRow& row : kControls)
        ::SendMessageW(Control(row.id), WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    if (old_font != nullptr) ::DeleteObject(old_font);
    for (const HFONT narrowed : narrowed_fonts_) ::DeleteObject(narrowed);
    narrowed_fonts_.clear();
    FitLabel(kLabel1, kStartEdit);
    FitLabel(kLabel2, kLengthEdit);
}

void TMainForm::FitLabel(int label, int field) {
    // The table's widths are the captions' widths in the window's own font;
    // where the system draws it wider, the label grows to its caption, up to
    // a few pixels before its field, and a caption wider still is drawn in a
    // narrower copy of the font, as the Qt window narrows its font.
    const HWND control = Control(label);
    const std::wstring caption = WindowText(control);
    RECT label_place{};
    RECT field_place{};
    ::GetWindowRect(control, &label_place);
    ::GetWindowRect(Control(field), &field_place);
    const int gap = ::MulDiv(kLabelGap, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
    const int room = field_place.left - label_place.left - gap;
    const int caption_width = TextWidth(control, font_, caption);
    const int width =
        std::max<int>(label_place.right - label_place.left, std::min(caption_width, room));
    ::SetWindowPos(control, nullptr, 0, 0, width, label_place.bottom - label_place.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (caption_width <= width) return;
    // The widest average character width at which the caption fits.
    for (int average = FontAverageCharWidth(control, font_) * width / caption_width; average > 0;
         --average) {
        const HFONT narrowed = WindowFont(dpi_, average);
        if (TextWidth(control, narrowed, caption) <= width || average == 1) {
            narrowed_fonts_.push_back(narrowed);
            ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(narrowed), TRUE);
            return;
        }
        ::DeleteObject(narrowed);
    }
}

void TMainForm::SetButtonPictures() {
    const int gap = ::MulDiv(kPictureGap, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
    for (const ControlRow& row : kControls) {
        if (row.picture == 0) continue;
        const HIMAGELIST list = ButtonPictureList(instance_, row.picture);
        if (list == nullptr) continue;
        pictures_.push_back(list);
        BUTTON_IMAGELIST picture{list, {0, 0, gap, 0}, BUTTON_IMAGELIST_ALIGN_LEFT};
        ::SendMessageW(Control(row.id), BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&picture));
    }
}

void TMainForm::ShowCentred(int show_command) {
    RECT frame{};
    ::GetWindowRect(window_, &frame);
    const HMONITOR monitor = ::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO screen{};
    screen.cbSize = sizeof screen;
    ::GetMonitorInfoW(monitor, &screen);
    const RECT& work = screen.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    ::SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
                   work.top + (work.bottom - work.top - height) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::ShowWindow(window_, show_command);
    ::UpdateWindow(window_);
    ::SetFocus(Control(kInputFileBtn));
    // Once the window is up, so that an error box stands in front of it.
    if (!input_at_start_.empty()) ::PostMessageW(window_, kPickInputAtStart, 0, 0);
}

void TMainForm::PickInputFileLater(const std::wstring& path) {
    std::wstring full(kLongestPath, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), kLongestPath, full.data(), nullptr);
    input_at_start_ = length > 0 && length < kLongestPath ? full.substr(0, length) : path;
}

LRESULT CALLBACK TMainForm::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* form =
            static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        form->window_ = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TMainForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    return form->HandleMessage(message, wparam, lparam);
}

LRESULT TMainForm::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wparam) == BN_CLICKED && lparam != 0) Command(LOWORD(wparam));
            return 0;
        case kPickInputAtStart:
            MainFormBehaviour::PickInputFile(Utf8FromWide(input_at_start_));
            return 0;
        case WM_DPICHANGED: {
            // Moved to a screen of another density: the suggested frame, and
            // the controls and font sized for it.
            LayOut(HIWORD(wparam));
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            ::DestroyWindow(window_);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            window_ = nullptr;
            return 0;
        default:
            return ::DefWindowProcW(window_, message, wparam, lparam);
    }
}

void TMainForm::Command(int id) {
    switch (id) {
        case kInputFileBtn:
            InputFileBtnClick();
            break;
        case kOutputFileBtn:
            OutputFileBtnClick();
            break;
        case kGoBtn:
            GoBtnClick();
            break;
        case kExitBtn:
            ExitBtnClick();
            break;
        default:
            break;
    }
}

std::optional<std::string> TMainForm::ChooseFile(FileDialog dialog) {
    const bool open = dialog == FileDialog::kOpen;
    std::wstring& last_name = open ? open_dialog_name_ : save_dialog_name_;
    std::wstring name(kLongestPath, L'\0');
    std::copy_n(last_name.begin(), std::min<size_t>(last_name.size(), kLongestPath - 1),
                name.begin());
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = window_;
    chooser.lpstrFilter = open ? L"EXE files\0*.exe;*.EXE\0" : L"Exe files\0*.exe;*.EXE\0";
    chooser.lpstrFile = name.data();
    chooser.nMaxFile = kLongestPath;
    // Any typed name is taken (a missing input fails when its headers are
    // read), with no extension added; only the save asks before replacing.
    chooser.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR |
                    (open ? 0 : OFN_OVERWRITEPROMPT);
    if (!(open ? ::GetOpenFileNameW(&chooser) : ::GetSaveFileNameW(&chooser))) return std::nullopt;
    last_name = name.c_str();
    return Utf8FromWide(last_name);
}

std::string TMainForm::FieldText(Field field) const {
    return Utf8FromWide(WindowText(Control(FieldControl(field))));
}

void TMainForm::SetFieldText(Field field, const std::string& text) {
    ::SetWindowTextW(Control(FieldControl(field)), Shown(text).c_str());
}

void TMainForm::SetGoEnabled(bool enabled) {
    ::EnableWindow(Control(kGoBtn), enabled);
}

void TMainForm::EmptyLog() {
    LogView::Of(Control(kMemoLog)).Clear();
}

void TMainForm::AppendToLog(const std::vector<std::string>& lines) {
    std::vector<std::wstring> shown;
    shown.reserve(lines.size());
    for (const std::string& line : lines) shown.push_back(Shown(line));
    LogView::Of(Control(kMemoLog)).Append(std::move(shown));
}

void TMainForm::LayOutHeaderValues(const std::vector<std::string>& lines) {
    // One tab stop past the widest label, so every value starts there. The
    // log counts tab stops in quarters of its font's average character width.
    const HWND log = Control(kMemoLog);
    const HDC dc = ::GetDC(log);
    const HGDIOBJ old_font = ::SelectObject(dc, font_);
    const auto width = [dc](const std::wstring& text) {
        SIZE size{};
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        return static_cast<int>(size.cx);
    };
    int widest = 0;
    for (const std::string& line : lines) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) widest = std::max(widest, width(Shown(line.substr(0, tab))));
    }
    const int average = AverageCharWidth(dc);
    ::SelectObject(dc, old_font);
    ::ReleaseDC(log, dc);
    if (widest == 0 || average == 0) return;
    int stop = ((widest + 2 * width(L" ")) * 4 + average - 1) / average;
    ::SendMessageW(log, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&stop));
    ::InvalidateRect(log, nullptr, TRUE);
}

void TMainForm::ShowMessageBox(const std::string& title, const std::string& text) {
    ::MessageBoxW(window_, Shown(text).c_str(), Shown(title).c_str(), MB_OK | MB_ICONERROR);
}

void TMainForm::CloseWindow() {
    ::SendMessageW(window_, WM_CLOSE, 0, 0);
}

}  // namespace tarvix::app::win32
