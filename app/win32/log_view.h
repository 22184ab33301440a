#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// The window's log: a word-wrapping list of lines that lays out and draws
// only the rows in view, so that a run's hundred thousand lines show at once
// (the system's multi-line edit lays out every line it holds). It answers as
// a multi-line edit does where that matters to a reader: WM_GETTEXT and
// WM_GETTEXTLENGTH give every line joined by CR LF, EM_SETTABSTOPS sets its
// tab stop in quarters of the font's average character width,
// EM_GETLINECOUNT, EM_GETFIRSTVISIBLELINE, EM_GETRECT, EM_LINEINDEX and
// EM_POSFROMCHAR count wrapped rows. The mouse selects (drag, Shift+click,
// double-click for a word), the keys move the caret (Shift extends the
// selection), Ctrl+A selects all, Ctrl+C copies; the user may also type,
// delete, cut and paste, as in the edit it replaces, though nothing reads the
// log back.
namespace tarvix::app::win32 {

inline constexpr const wchar_t* kLogViewClass = L"TarvixLog";

// Registers the window class; once, before the first log is created.
void RegisterLogViewClass(HINSTANCE instance);

// The average character width of the font selected into `dc`, as dialog
// units count it (the mean of the letters' widths, rounded).
int AverageCharWidth(HDC dc);

class LogView {
public:
    // The log of a window of kLogViewClass.
    static LogView& Of(HWND window);

    void Clear();
    // Appends `lines` at the end and scrolls to the last one.
    void Append(std::vector<std::wstring> lines);

private:
    // A place in the text: a line and a character in it.
    struct Place {
        size_t line = 0;
        size_t column = 0;
        friend auto operator<=>(const Place&, const Place&) = default;
    };
    // A wrapped row: its line and where in the line it starts and ends.
    struct Row {
        size_t line = 0;
        size_t begin = 0;
        size_t end = 0;
    };

    friend void RegisterLogViewClass(HINSTANCE instance);
    explicit LogView(HWND window);
    ~LogView();
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

    // Layout.
    void SetFont(HFONT font);
    int CharWidth(wchar_t c);
    int TabStop() const;
    // The x of each character boundary of line[begin, end), from 0.
    std::vector<int> Advances(const std::wstring& line, size_t begin, size_t end);
    // Where each wrapped row of `line` starts.
    std::vector<size_t> RowStarts(const std::wstring& line);
    int RowCountOf(const std::wstring& line);
    void WrapFrom(size_t first_line);
    int RowCount() const { return static_cast<int>(first_row_.back()); }
    Row RowAt(int row);
    int RowOf(Place place);
    int TextWidth() const;
    int RowsInView() const;

    // Scrolling.
    void ScrollTo(int top_row);
    void ScrollToEnd() { ScrollTo(RowCount()); }
    void UpdateScrollBar();
    void OnVerticalScroll(int request);
    void OnWheel(int delta);

    // Selection.
    Place PlaceAt(POINT point);
    // The place nearest `x` pixels into `row`.
    Place PlaceInRow(int row, int x);
    Place EndPlace() const;
    int CaretX();
    void Select(Place anchor, Place caret);
    void SelectWord(Place place);
    bool HasSelection() const { return anchor_ != caret_; }
    std::wstring SelectedText() const;
    void CopySelection();
    void SelectAll();
    void MoveCaret(Place to, bool extend);
    void MoveCaretByKey(WPARAM key, bool extend, bool control);

    // Typing.
    void ReplaceSelection(const std::wstring& text);
    void DeleteCharOrSelection(bool before);
    void Paste();
    void Cut();
    void ShowContextMenu(POINT screen);
    void DragTo(POINT point);
    void EndDrag();
    void UpdateCaret();

    // The whole text, CR LF between lines.
    size_t TextLength() const;
    size_t CopyText(wchar_t* buffer, size_t room) const;
    size_t CharIndexOf(Place place) const { return first_char_[place.line] + place.column; }
    Place PlaceOfCharIndex(size_t index) const;

    void Paint(HDC dc, const RECT& area);
    void PaintRow(HDC dc, int row, int top);

    HWND window_;
    HFONT font_ = nullptr;
    HDC measure_dc_ = nullptr;
    int line_height_ = 1;
    int margin_ = 1;
    int average_width_ = 1;
    int tab_stop_units_ = 32;
    // The width of each UTF-16 unit in the font, -1 where not measured yet.
    std::vector<int> char_widths_;

    std::vector<std::wstring> lines_;
    // Where each line starts in the whole text, and where a line after the
    // last would.
    std::vector<size_t> first_char_{0};
    // The first wrapped row of each line, and the row count after the last.
    std::vector<size_t> first_row_{0};
    // The wrapping width the rows were counted for.
    int wrapped_width_ = 0;

    int top_row_ = 0;
    int wheel_rest_ = 0;
    Place anchor_;
    Place caret_;
    bool focused_ = false;
    bool dragging_ = false;
    POINT last_drag_{};
};

}  // namespace tarvix::app::win32
