#pragma once

#include <windows.h>

#include "log_view.h"
#include "resource_ids.h"

// The window's controls as one table: what each is, where it stands at 96
// pixels per inch, and its start state. Controls are created in the table's
// order, which is also the tab order; the dialog-style keyboard handling
// (IsDialogMessage) walks them in that order.
namespace tarvix::app::win32 {

inline constexpr int kClientWidth = 417;
inline constexpr int kClientHeight = 335;

// Control identifiers; none is IDOK or IDCANCEL, so that Enter and Escape
// (which the dialog handling turns into those) press no button.
enum ControlId : int {
    kInputFileBtn = 101,
    kOutputFileBtn,
    kInputFileNameEdit,
    kOutputFileNameEdit,
    kLogGroupBox,
    kMemoLog,
    kGoBtn,
    kExitBtn,
    kStartEdit,
    kLengthEdit,
    kLabel1,
    kLabel2,
};

struct ControlRow {
    ControlId id;
    const wchar_t* window_class;
    const wchar_t* caption;
    DWORD style;
    DWORD ex_style;
    // Relative to the client area; the log's relative to its group box.
    bool in_log_group_box;
    int left, top, width, height;
    int picture;  // the button picture's resource (resource_ids.h), or 0
};

inline constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
inline constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
inline constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP;

// clang-format off
inline constexpr ControlRow kControls[] = {
    {kInputFileBtn,      L"BUTTON", L"Input file",    kButton,                 0,                false, 8,   8,   89,  25,  TARVIX_INPUT_FILE_PICTURE},
    {kOutputFileBtn,     L"BUTTON", L"Output file",   kButton,                 0,                false, 8,   48,  89,  25,  TARVIX_OUTPUT_FILE_PICTURE},
    {kInputFileNameEdit, L"EDIT",   L"",              kEdit | ES_READONLY,     WS_EX_CLIENTEDGE, false, 104, 8,   305, 21,  0},
    {kOutputFileNameEdit, L"EDIT",  L"",              kEdit | ES_READONLY,     WS_EX_CLIENTEDGE, false, 104, 48,  305, 21,  0},
    {kLogGroupBox,       L"BUTTON", L"Execution Log", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0,    false, 8,   128, 401, 169, 0},
    // The window's own log (log_view.h): vertical scroll bar only, so long
    // lines wrap; not read-only.
    {kMemoLog,           kLogViewClass, L"",          WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL,
                                                                               WS_EX_CLIENTEDGE, true,  2,   15,  397, 152, 0},
    {kGoBtn,             L"BUTTON", L"Go!",           kButton | WS_DISABLED,   0,                false, 44,  304, 75,  25,  TARVIX_GO_PICTURE},
    {kExitBtn,           L"BUTTON", L"Exit",          kButton,                 0,                false, 297, 304, 75,  25,  TARVIX_EXIT_PICTURE},
    {kStartEdit,         L"EDIT",   L"0",             kEdit,                   WS_EX_CLIENTEDGE, false, 80,  88,  121, 21,  0},
    {kLengthEdit,        L"EDIT",   L"0",             kEdit,                   WS_EX_CLIENTEDGE, false, 288, 88,  121, 21,  0},
    {kLabel1,            L"STATIC", L"Base of Code",  kLabel,                  0,                false, 8,   92,  64,  13,  0},
    {kLabel2,            L"STATIC", L"Size of Code",  kLabel,                  0,                false, 216, 92,  60,  13,  0},
};
// clang-format on

}  // namespace tarvix::app::win32
