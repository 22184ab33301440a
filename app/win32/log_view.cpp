/*
 * Shows and edits multi-line text in a window class that measures, wraps, scrolls and paints its
 * own text and answers several of an edit control's messages. WindowProc creates one LogView per
 * window and passes messages to HandleMessage, which calls the editing, scrolling and painting
 * methods. The text is a vector of lines without their line ends, beside two running totals one
 * entry longer: first_char_ for character indexes, with two counted per line end, and first_row_
 * for wrapped rows. After a change to the text, both totals must be refreshed, first_row_ through
 * WrapFrom, before rows are looked up. Painting, hit testing and caret placing share the same
 * character widths, so they agree on where a column stands.
 */
#include "log_view.h"

#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tarvix::app::win32 {
namespace {

// While the mouse drags a selection beyond the top or bottom, the log
// scrolls a row at each tick.
constexpr UINT_PTR kDragTimer = 1;
constexpr UINT kDragTickMs = 50;
// Tab stops every 32 quarters of the average character width unless set.
constexpr int kDefaultTabStop = 32;
// The text stands a pixel inside the sunken edge, as in an edit.
constexpr int kEdgeInset = 1;
// Widths are measured for 256 UTF-16 units at a time.
constexpr unsigned kWidthBlock = 256;
// Numbered from 1 because TrackPopupMenu returns 0 when the menu is closed without a choice.
enum MenuCommand : UINT {
    kCutCommand = 1,
    kCopyCommand,
    kPasteCommand,
    kDeleteCommand,
    kSelectAllCommand
};

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

}  // namespace

void RegisterLogViewClass(HINSTANCE instance) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    // Without this style Windows sends no WM_LBUTTONDBLCLK, and words could not be selected by
    // mouse.
    window_class.style = CS_DBLCLKS;
    window_class.lpfnWndProc = &LogView::WindowProc;
    // Room for the object's pointer at offset 0. Windows zeroes it, so WindowProc reads null until
    // WM_NCCREATE stores the object.
    window_class.cbWndExtra = sizeof(LogView*);
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32513));  // IDC_IBEAM
    window_class.lpszClassName = kLogViewClass;
    ::RegisterClassExW(&window_class);
}

int AverageCharWidth(HDC dc) {
    constexpr wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE size{};
    ::GetTextExtentPoint32W(dc, kLetters, static_cast<int>(std::size(kLetters) - 1), &size);
    // The 52 letters divided by 26 give twice the average, which is then halved with rounding: 338
    // pixels give 13, and (13 + 1) / 2 is 7 for an average of 6.5.
    return (static_cast<int>(size.cx) / 26 + 1) / 2;
}

// Works only between WM_NCCREATE and WM_NCDESTROY of a window of this class; outside that time the
// stored pointer is null and must not be dereferenced.
LogView& LogView::Of(HWND window) {
    return *reinterpret_cast<LogView*>(::GetWindowLongPtrW(window, 0));
}

// The measuring context lives as long as the object and keeps the current font selected. SetFont
// runs here so that line height, margin and width table are set before the first message is
// handled.
LogView::LogView(HWND window) : window_(window), measure_dc_(::CreateCompatibleDC(nullptr)) {
    SetFont(static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT)));
}

LogView::~LogView() {
    ::DeleteDC(measure_dc_);
}

// The object is made at WM_NCCREATE and deleted at WM_NCDESTROY, the last message a window gets.
// Messages that come before the first, such as WM_GETMINMAXINFO, find a null pointer and get
// default handling.
LRESULT CALLBACK LogView::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE)
        ::SetWindowLongPtrW(window, 0, reinterpret_cast<LONG_PTR>(new LogView(window)));
    auto* view = reinterpret_cast<LogView*>(::GetWindowLongPtrW(window, 0));
    if (view == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, 0, 0);
        // The stored pointer is already zero here, so a message arriving from now on goes to
        // DefWindowProcW and not to a deleted object.
        delete view;
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    return view->HandleMessage(message, wparam, lparam);
}

// Leaves no lines at all, which is a different state from one empty line; methods that index
// lines_ test for it first. The running totals keep their single leading 0.
void LogView::Clear() {
    lines_.clear();
    first_char_.assign(1, 0);
    first_row_.assign(1, 0);
    anchor_ = caret_ = Place{};
    top_row_ = 0;
    UpdateScrollBar();
    UpdateCaret();
    ::InvalidateRect(window_, nullptr, FALSE);
}

// Adds whole lines after the last one, moving the strings out of the argument. Any selection is
// dropped, since anchor and caret both go to the new end.
void LogView::Append(std::vector<std::wstring> lines) {
    if (lines.empty()) return;
    const size_t first = lines_.size();
    lines_.reserve(first + lines.size());
    for (std::wstring& line : lines) {
        // The 2 stands for the CR LF after each line. Lines "ab" and "c" give first_char_ 0, 4, 7.
        first_char_.push_back(first_char_.back() + line.size() + 2);
        lines_.push_back(std::move(line));
    }
    // Earlier lines keep their row counts, so only the new ones are measured, unless the width has
    // changed since the last wrap.
    WrapFrom(first);
    // As an edit's text replaced at its end: the caret after the new text,
    // and the last line in view.
    anchor_ = caret_ = Place{lines_.size() - 1, lines_.back().size()};
    ScrollToEnd();
    UpdateCaret();
    ::InvalidateRect(window_, nullptr, FALSE);
}

// The font stays the caller's: it is selected and remembered but not deleted here, so it must
// outlive its use by the view. The caller also has to bring top_row_ back into range, as the row
// count may change.
void LogView::SetFont(HFONT font) {
    // No font is the system's, as for any control.
    font_ = font != nullptr ? font : static_cast<HFONT>(::GetStockObject(SYSTEM_FONT));
    ::SelectObject(measure_dc_, font_);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(measure_dc_, &metrics);
    // Kept at 1 or more because RowsInView and PlaceAt divide by it.
    line_height_ = std::max<int>(1, metrics.tmHeight);
    average_width_ = std::max(1, AverageCharWidth(measure_dc_));
    margin_ = kEdgeInset + std::max(1, average_width_ / 2);
    // The cached widths belong to the old font; -1 marks a character as not yet measured.
    char_widths_.assign(0x10000, -1);
    // Comes last because the wrapping depends on the margin, tab width and character widths set
    // above.
    WrapFrom(0);
}

// Measures a whole block the first time one of its characters is needed, then answers from the
// table. If the block call fails, each of its characters is measured on its own.
int LogView::CharWidth(wchar_t c) {
    // A reference into the table: the loop below fills the block that contains c, and with it this
    // entry, before it is returned.
    int& width = char_widths_[c];
    if (width < 0) {
        // Rounds down to the start of the block: 0x0142 gives 0x0100, so 0x0100 to 0x01FF are
        // measured together.
        const unsigned first = static_cast<unsigned>(c) & ~(kWidthBlock - 1);
        INT widths[kWidthBlock] = {};
        const bool measured =
            ::GetCharWidth32W(measure_dc_, first, first + kWidthBlock - 1, widths) != FALSE;
        for (unsigned i = 0; i < kWidthBlock; ++i) {
            if (!measured) {
                const wchar_t one = static_cast<wchar_t>(first + i);
                SIZE size{};
                ::GetTextExtentPoint32W(measure_dc_, &one, 1, &size);
                widths[i] = size.cx;
            }
            // A negative width would look unmeasured and be measured again at each call, so it is
            // stored as 0.
            char_widths_[first + i] = std::max(0, widths[i]);
        }
    }
    return width;
}

// In pixels: 32 units at an average width of 6 give 32 * 6 / 4 = 48. Never below 1, because the
// tab arithmetic divides by it.
int LogView::TabStop() const {
    return std::max(1, ::MulDiv(tab_stop_units_, average_width_, 4));
}

// Gives the x of each column from begin to end, measured from the row's left edge without the
// margin. There is one entry more than there are characters, so the last is the row's right edge,
// and column c is found at index c - begin.
std::vector<int> LogView::Advances(const std::wstring& line, size_t begin, size_t end) {
    std::vector<int> x(end - begin + 1, 0);
    const int stop = TabStop();
    for (size_t i = begin; i < end; ++i) {
        const int here = x[i - begin];
        // A tab goes to the next stop strictly beyond the present x: with stops every 48 pixels,
        // both 48 and 50 go to 96.
        x[i - begin + 1] = line[i] == L'\t' ? (here / stop + 1) * stop : here + CharWidth(line[i]);
    }
    return x;
}

// Returns the column each row of the line starts at. The first is 0 even for an empty line, so a
// line has at least one row, and the starts strictly increase.
std::vector<size_t> LogView::RowStarts(const std::wstring& line) {
    // As an edit wraps: after the last space that fits (a tab is no place
    // to wrap), or within a word wider than the row; spaces at a row's end
    // may hang past it.
    std::vector<size_t> starts{0};
    const int width = TextWidth();
    const int stop = TabStop();
    const auto after = [&](int x, wchar_t c) {
        return c == L'\t' ? (x / stop + 1) * stop : x + CharWidth(c);
    };
    size_t begin = 0;
    size_t break_after_space = 0;
    int x = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        int next = after(x, line[i]);
        // The test i > begin gives each row at least one character, however narrow the window, so
        // the loop cannot produce empty rows.
        if (next > width && i > begin && line[i] != L' ') {
            // With 10-pixel characters and a width of 50, "aaa bbb" overflows at column 5; the
            // last space ended at 4, so the rows start at 0 and 4. A space from before this row is
            // no use, and the break then falls at i itself.
            begin = break_after_space > begin ? break_after_space : i;
            starts.push_back(begin);
            x = 0;
            // The characters carried over are measured afresh, not shifted, because a tab's width
            // depends on its distance from the row's start.
            for (size_t j = begin; j < i; ++j) x = after(x, line[j]);
            next = after(x, line[i]);
        }
        if (line[i] == L' ') break_after_space = i + 1;
        x = next;
    }
    return starts;
}

// A cheap pass for lines that fit, without building a vector. Once the width is passed RowStarts
// decides, and it may still answer 1 when only spaces hang over.
int LogView::RowCountOf(const std::wstring& line) {
    const int width = TextWidth();
    const int stop = TabStop();
    int x = 0;
    for (const wchar_t c : line) {
        x = c == L'\t' ? (x / stop + 1) * stop : x + CharWidth(c);
        if (x > width) return static_cast<int>(RowStarts(line).size());
    }
    return 1;
}

// Refreshes first_row_ from first_line on; the entry for first_line itself must already be right.
// Lines of 1, 3 and 1 rows give 0, 1, 4, 5.
void LogView::WrapFrom(size_t first_line) {
    const int width = TextWidth();
    // A new width can move the breaks in any line, so the caller's starting line is then ignored.
    // Passing lines_.size() therefore means "rewrap only if the width changed".
    if (width != wrapped_width_) first_line = 0;
    wrapped_width_ = width;
    first_row_.resize(lines_.size() + 1);
    for (size_t i = first_line; i < lines_.size(); ++i)
        first_row_[i + 1] = first_row_[i] + static_cast<size_t>(RowCountOf(lines_[i]));
}

LogView::Row LogView::RowAt(int row) {
    const auto after =
        std::upper_bound(first_row_.begin(), first_row_.end(), static_cast<size_t>(row));
    const size_t line = static_cast<size_t>(after - first_row_.begin()) - 1;
    const std::vector<size_t> starts = RowStarts(lines_[line]);
    // The limit matters during WM_SIZE, where this runs before WrapFrom: first_row_ still counts
    // rows at the old width while RowStarts already breaks at the new one, perhaps into fewer
    // rows.
    const size_t index = std::min(static_cast<size_t>(row) - first_row_[line], starts.size() - 1);
    const size_t end = index + 1 < starts.size() ? starts[index + 1] : lines_[line].size();
    return {line, starts[index], end};
}

// Counts the row starts after the first that are at or before the column. A column where a row
// begins thus belongs to that row and not to the end of the one above: with starts 0 and 4, column
// 3 is in the first row and column 4 in the second.
int LogView::RowOf(Place place) {
    const std::vector<size_t> starts = RowStarts(lines_[place.line]);
    const auto row =
        std::upper_bound(starts.begin() + 1, starts.end(), place.column) - (starts.begin() + 1);
    return static_cast<int>(first_row_[place.line] + static_cast<size_t>(row));
}

// The margin is taken off both sides, and the result stays at least 1 when the window has no
// width.
int LogView::TextWidth() const {
    RECT client{};
    ::GetClientRect(window_, &client);
    return std::max<int>(1, client.right - 2 * margin_);
}

// Counts whole rows only: a client height of 100 with 16-pixel rows gives 98 / 16 = 6. Paint still
// draws the part row below them.
int LogView::RowsInView() const {
    RECT client{};
    ::GetClientRect(window_, &client);
    return std::max<int>(1, (client.bottom - 2 * kEdgeInset) / line_height_);
}

// Limits the top row so that the last page stays full: 20 rows with 6 in view allow 14 at most.
// Callers also use it with the current top_row_ to bring it back into range after the rows or the
// window change.
void LogView::ScrollTo(int top_row) {
    top_row = std::clamp(top_row, 0, std::max(0, RowCount() - RowsInView()));
    if (top_row != top_row_) {
        top_row_ = top_row;
        ::InvalidateRect(window_, nullptr, FALSE);
        UpdateCaret();
    }
    // Done even when the top row stays the same, because the row count or page size may have
    // changed.
    UpdateScrollBar();
}

void LogView::UpdateScrollBar() {
    SCROLLINFO bar{};
    bar.cbSize = sizeof bar;
    // Always shown, greyed while every row is in view, as an edit's is:
    // the wrapping width never changes with the row count.
    bar.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    // The range includes its end, so 20 rows are 0 to 19. With a page of 6, Windows stops the
    // thumb at 19 - 6 + 1 = 14, the same limit as in ScrollTo.
    bar.nMax = std::max(0, RowCount() - 1);
    bar.nPage = static_cast<UINT>(RowsInView());
    bar.nPos = top_row_;
    ::SetScrollInfo(window_, SB_VERT, &bar, TRUE);
}

void LogView::OnVerticalScroll(int request) {
    const int page = RowsInView();
    switch (request) {
        case SB_LINEUP:
            return ScrollTo(top_row_ - 1);
        case SB_LINEDOWN:
            return ScrollTo(top_row_ + 1);
        case SB_PAGEUP:
            return ScrollTo(top_row_ - page);
        case SB_PAGEDOWN:
            return ScrollTo(top_row_ + page);
        case SB_TOP:
            return ScrollTo(0);
        case SB_BOTTOM:
            return ScrollToEnd();
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: {
            // The 32-bit position: the message's is 16 bits.
            SCROLLINFO bar{};
            bar.cbSize = sizeof bar;
            bar.fMask = SIF_TRACKPOS;
            ::GetScrollInfo(window_, SB_VERT, &bar);
            return ScrollTo(bar.nTrackPos);
        }
        default:
            return;
    }
}

void LogView::OnWheel(int delta) {
    // The value used if the system setting cannot be read.
    UINT rows_a_notch = 3;
    ::SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &rows_a_notch, 0);
    const int step =
        rows_a_notch == WHEEL_PAGESCROLL ? RowsInView() : static_cast<int>(rows_a_notch);
    // Fine wheels send parts of a notch, which add up here: with 120 to a notch, two moves of 80
    // scroll one notch and leave 40 for the next.
    wheel_rest_ += delta;
    const int notches = wheel_rest_ / WHEEL_DELTA;
    wheel_rest_ -= notches * WHEEL_DELTA;
    // A positive delta means the wheel turned away from the user, which scrolls towards the start.
    ScrollTo(top_row_ - notches * step);
}

LogView::Place LogView::PlaceAt(POINT point) {
    const int y = point.y - kEdgeInset;
    // Division rounds towards zero, so a point just above the text would otherwise count as in the
    // top row. It counts as one row above the view instead.
    const int offset = y >= 0 ? y / line_height_ : -1;
    return PlaceInRow(top_row_ + offset, point.x - margin_);
}

// Takes x from the text's left edge, without the margin. Rows above the text give its start and
// rows below give its end, so callers need not limit the row.
LogView::Place LogView::PlaceInRow(int row, int at) {
    if (lines_.empty() || row < 0) return {};
    if (row >= RowCount()) return EndPlace();
    const Row found = RowAt(row);
    const std::vector<int> x = Advances(lines_[found.line], found.begin, found.end);
    size_t column = found.begin;
    // A point in a character's right half belongs to the gap after it: with edges at 0, 10 and 20,
    // x = 14 passes the middle at 5 but not the one at 15, giving the second column of the row.
    while (column < found.end && at >= (x[column - found.begin] + x[column - found.begin + 1]) / 2)
        ++column;
    return {found.line, column};
}

// The anchor is the end that stays and the caret the end that moves; either may come first in the
// text, which is why readers of the selection sort the two.
void LogView::Select(Place anchor, Place caret) {
    if (anchor == anchor_ && caret == caret_) return;
    anchor_ = anchor;
    caret_ = caret;
    ::InvalidateRect(window_, nullptr, FALSE);
    UpdateCaret();
}

// On a blank this takes the blanks from the place rightwards; elsewhere, the line's end included,
// it takes the word on both sides of the place. It never leaves the line.
void LogView::SelectWord(Place place) {
    if (lines_.empty()) return;
    const std::wstring& line = lines_[place.line];
    size_t begin = std::min(place.column, line.size());
    size_t end = begin;
    if (end < line.size() && IsBlank(line[end])) {
        while (end < line.size() && IsBlank(line[end])) ++end;
    } else {
        while (begin > 0 && !IsBlank(line[begin - 1])) --begin;
        while (end < line.size() && !IsBlank(line[end])) ++end;
    }
    Select({place.line, begin}, {place.line, end});
}

// Goes through Select and not MoveCaret, so the view does not jump to the end.
void LogView::SelectAll() {
    Select({}, EndPlace());
}

LogView::Place LogView::EndPlace() const {
    return lines_.empty() ? Place{} : Place{lines_.size() - 1, lines_.back().size()};
}

// Measured without the margin, as PlaceInRow expects it. There must be at least one line.
int LogView::CaretX() {
    const Row found = RowAt(RowOf(caret_));
    const std::vector<int> x = Advances(lines_[found.line], found.begin, found.end);
    return x[std::clamp(caret_.column, found.begin, found.end) - found.begin];
}

// Scrolls no further than needed to show the caret's row. With extend the anchor stays and the
// selection grows; without it the selection collapses to the new place.
void LogView::MoveCaret(Place to, bool extend) {
    Select(extend ? anchor_ : to, to);
    if (lines_.empty()) return;
    const int row = RowOf(to);
    if (row < top_row_) ScrollTo(row);
    // Makes the caret's row the last whole one in view: row 10 with 6 in view puts row 5 at the
    // top.
    if (row >= top_row_ + RowsInView()) ScrollTo(row - RowsInView() + 1);
}

// Handles the arrow, Home, End and page keys; control matters only for Home and End.
void LogView::MoveCaretByKey(WPARAM key, bool extend, bool control) {
    if (lines_.empty()) return;
    const Place from = std::min(anchor_, caret_);
    const Place to = std::max(anchor_, caret_);
    const std::wstring& line = lines_[caret_.line];
    switch (key) {
        case VK_LEFT:
            // A plain arrow with text selected only drops the selection, leaving the caret at the
            // end on the arrow's side.
            if (HasSelection() && !extend) return MoveCaret(from, false);
            if (caret_.column > 0) return MoveCaret({caret_.line, caret_.column - 1}, extend);
            if (caret_.line > 0)
                return MoveCaret({caret_.line - 1, lines_[caret_.line - 1].size()}, extend);
            // Already at the start of the text: the caret stays, but is still scrolled into view.
            return MoveCaret(caret_, extend);
        case VK_RIGHT:
            if (HasSelection() && !extend) return MoveCaret(to, false);
            if (caret_.column < line.size())
                return MoveCaret({caret_.line, caret_.column + 1}, extend);
            if (caret_.line + 1 < lines_.size()) return MoveCaret({caret_.line + 1, 0}, extend);
            return MoveCaret(caret_, extend);
        case VK_HOME:
            if (control) return MoveCaret({}, extend);
            return MoveCaret({caret_.line, RowAt(RowOf(caret_)).begin}, extend);
        case VK_END: {
            if (control) return MoveCaret(EndPlace(), extend);
            const Row found = RowAt(RowOf(caret_));
            const bool wrapped = found.end < line.size();
            // Before the space a wrapped row ends with, so as to stay in it.
            return MoveCaret({caret_.line, wrapped ? found.end - 1 : found.end}, extend);
        }
        default: {
            const int rows = key == VK_UP || key == VK_DOWN ? 1 : RowsInView();
            const int step = key == VK_UP || key == VK_PRIOR ? -rows : rows;
            // Limited to existing rows, so Up in the first row stays there.
            const int row = std::clamp(RowOf(caret_) + step, 0, RowCount() - 1);
            // Aims at the caret's x in the row it leaves; no wider x is remembered across short
            // rows.
            const Place place = PlaceInRow(row, CaretX());
            // A page turns the view with the caret; an arrow only follows it.
            if (rows > 1) ScrollTo(top_row_ + step);
            return MoveCaret(place, extend);
        }
    }
}

// Typing, pasting, cutting and deleting all change the text here. With no selection it inserts,
// and with empty text it deletes. Replacing columns (0, 2) to (1, 1) of "abcd" and "efgh" with
// "X", CR LF, "Y" leaves "abX" and "Yfgh", the caret after the Y.
void LogView::ReplaceSelection(const std::wstring& text) {
    const Place from = std::min(anchor_, caret_);
    const Place to = std::max(anchor_, caret_);
    // The text's lines, whatever its line ends.
    std::vector<std::wstring> pieces(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' || text[i] == L'\n') {
            // CR LF is one line end; a CR or LF alone is one too.
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
            pieces.emplace_back();
        } else {
            pieces.back() += text[i];
        }
    }
    // With no lines, both places are (0, 0), and one empty line makes them valid to index.
    // Deleting all the text likewise leaves one empty line, not none.
    if (lines_.empty()) lines_.emplace_back();
    const std::wstring head = lines_[from.line].substr(0, from.column);
    const std::wstring tail = lines_[to.line].substr(to.column);
    // Worked out before head and tail are joined on, since the tail would otherwise count in the
    // last piece's length. The head counts only if the caret stays in the first line.
    const Place caret{from.line + pieces.size() - 1,
                      (pieces.size() == 1 ? head.size() : 0) + pieces.back().size()};
    pieces.front().insert(0, head);
    pieces.back() += tail;
    const auto first = lines_.begin() + static_cast<std::ptrdiff_t>(from.line);
    lines_.erase(first, lines_.begin() + static_cast<std::ptrdiff_t>(to.line) + 1);
    // The position is found again because erase invalidates the iterator first.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(from.line),
                  std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    first_char_.resize(lines_.size() + 1);
    // The entry for from.line still holds, as nothing before that line has changed.
    for (size_t i = from.line; i < lines_.size(); ++i)
        first_char_[i + 1] = first_char_[i] + lines_[i].size() + 2;
    WrapFrom(from.line);
    ScrollTo(top_row_);
    anchor_ = caret_ = Place{};
    MoveCaret(caret, false);
    ::InvalidateRect(window_, nullptr, FALSE);
}

// Without a selection, the arrow key's own move finds the neighbouring character, which is then
// selected and removed. At column 0 a backspace thus selects the line end and joins the two lines;
// at the start of the text nothing is selected and nothing changes.
void LogView::DeleteCharOrSelection(bool before) {
    if (lines_.empty()) return;
    if (!HasSelection()) {
        const Place here = caret_;
        MoveCaretByKey(before ? VK_LEFT : VK_RIGHT, false, false);
        Select(here, caret_);
    }
    ReplaceSelection(L"");
}

void LogView::Paste() {
    if (!::OpenClipboard(window_)) return;
    std::wstring text;
    if (const HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* pasted = static_cast<const wchar_t*>(::GlobalLock(data))) {
            // Copied while locked, because the memory belongs to the clipboard and is not ours
            // once that is closed.
            text = pasted;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    // If the clipboard had no text, the selection is left as it is.
    if (!text.empty()) ReplaceSelection(text);
}

void LogView::Cut() {
    CopySelection();
    if (HasSelection()) ReplaceSelection(L"");
}

// Puts CR LF between lines but not after the last: (0, 2) to (1, 1) of "abcd" and "efgh" gives
// "cd", CR LF, "e". There must be at least one line, as the loop reads one even for an empty
// selection.
std::wstring LogView::SelectedText() const {
    const Place from = std::min(anchor_, caret_);
    const Place to = std::max(anchor_, caret_);
    std::wstring text;
    for (size_t line = from.line; line <= to.line; ++line) {
        if (line > from.line) text += L"\r\n";
        const size_t begin = line == from.line ? from.column : 0;
        const size_t end = line == to.line ? to.column : lines_[line].size();
        text.append(lines_[line], begin, end - begin);
    }
    return text;
}

void LogView::CopySelection() {
    // The selection is tested first, so copying nothing leaves the clipboard's contents alone.
    if (!HasSelection() || !::OpenClipboard(window_)) return;
    const std::wstring text = SelectedText();
    // One more for the terminating null, which CF_UNICODETEXT requires.
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    ::EmptyClipboard();
    if (const HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* copy = ::GlobalLock(memory)) {
            std::memcpy(copy, text.c_str(), bytes);
            ::GlobalUnlock(memory);
            // On success the system owns the memory and it must not be freed here; only a refused
            // block is still ours.
            if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr) ::GlobalFree(memory);
        } else {
            ::GlobalFree(memory);
        }
    }
    ::CloseClipboard();
}

void LogView::ShowContextMenu(POINT screen) {
    if (screen.x == -1 && screen.y == -1) {  // from the keyboard
        screen = {margin_, line_height_};
        ::ClientToScreen(window_, &screen);
    }
    const HMENU menu = ::CreatePopupMenu();
    const UINT with_selection = MF_STRING | (HasSelection() ? 0u : MF_GRAYED);
    ::AppendMenuW(menu, with_selection, kCutCommand, L"Cu&t");
    ::AppendMenuW(menu, with_selection, kCopyCommand, L"&Copy");
    ::AppendMenuW(menu, MF_STRING | (::IsClipboardFormatAvailable(CF_UNICODETEXT) ? 0u : MF_GRAYED),
                  kPasteCommand, L"&Paste");
    ::AppendMenuW(menu, with_selection, kDeleteCommand, L"&Delete");
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING | (lines_.empty() ? MF_GRAYED : 0u), kSelectAllCommand,
                  L"Select &All");
    // The choice comes back as the return value, and no menu messages are sent to the window.
    const auto chosen =
        static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                           screen.x, screen.y, 0, window_, nullptr));
    ::DestroyMenu(menu);
    if (chosen == kCutCommand) Cut();
    if (chosen == kCopyCommand) CopySelection();
    if (chosen == kPasteCommand) Paste();
    if (chosen == kDeleteCommand) ReplaceSelection(L"");
    if (chosen == kSelectAllCommand) SelectAll();
}

void LogView::DragTo(POINT point) {
    RECT client{};
    ::GetClientRect(window_, &client);
    // Scrolling comes before PlaceAt, which counts from top_row_, so the selection reaches into
    // the row just uncovered.
    if (point.y < 0) ScrollTo(top_row_ - 1);
    if (point.y >= client.bottom) ScrollTo(top_row_ + 1);
    Select(anchor_, PlaceAt(point));
}

void LogView::EndDrag() {
    if (!dragging_) return;
    // Cleared before the capture is released: ReleaseCapture sends WM_CAPTURECHANGED, which calls
    // this method again, and that call must return at once.
    dragging_ = false;
    ::KillTimer(window_, kDragTimer);
    if (::GetCapture() == window_) ::ReleaseCapture();
}

// The system caret belongs to this window only while it has the focus, so nothing is placed at
// other times.
void LogView::UpdateCaret() {
    if (!focused_) return;
    // When the caret's row is out of view, the system caret is parked above and left of the client
    // area, not destroyed.
    int x = -line_height_;
    int y = -line_height_;
    if (!lines_.empty()) {
        const int row = RowOf(caret_);
        if (row >= top_row_ && row < top_row_ + RowsInView()) {
            const Row found = RowAt(row);
            const std::vector<int> advances = Advances(lines_[found.line], found.begin, found.end);
            const size_t column = std::clamp(caret_.column, found.begin, found.end);
            x = margin_ + advances[column - found.begin];
            y = kEdgeInset + (row - top_row_) * line_height_;
        }
    } else {
        x = margin_;
        y = kEdgeInset;
    }
    ::SetCaretPos(x, y);
}

// The total also counts a CR LF after the last line, which is not part of the text: 7 - 2 = 5 for
// "ab" and "c".
size_t LogView::TextLength() const {
    return lines_.empty() ? 0 : first_char_.back() - 2;
}

// The room includes the terminating null, but the count returned does not. "ab" and "c" in a room
// of 4 give "ab" and the CR, then the null.
size_t LogView::CopyText(wchar_t* buffer, size_t room) const {
    if (buffer == nullptr || room == 0) return 0;
    size_t copied = 0;
    const auto put = [&](const wchar_t* text, size_t length) {
        // At most room - 1 characters are ever copied, so this subtraction cannot wrap below zero.
        length = std::min(length, room - 1 - copied);
        std::copy_n(text, length, buffer + copied);
        copied += length;
    };
    for (size_t line = 0; line < lines_.size() && copied + 1 < room; ++line) {
        if (line > 0) put(L"\r\n", 2);
        put(lines_[line].data(), lines_[line].size());
    }
    buffer[copied] = L'\0';
    return copied;
}

LogView::Place LogView::PlaceOfCharIndex(size_t index) const {
    if (lines_.empty()) return {};
    const auto after = std::upper_bound(first_char_.begin(), first_char_.end(), index);
    const size_t line =
        std::min(static_cast<size_t>(after - first_char_.begin()) - 1, lines_.size() - 1);
    return {line, std::min(index - first_char_[line], lines_[line].size())};
}

// The area must start at the client's origin, because rows are drawn at client coordinates and the
// picture is copied from its own corner. WM_PAINT passes the whole client rectangle.
void LogView::Paint(HDC dc, const RECT& area) {
    // Drawn off screen first, so that scrolling does not flicker.
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    const HDC memory = ::CreateCompatibleDC(dc);
    const HBITMAP picture = ::CreateCompatibleBitmap(dc, width, height);
    const HGDIOBJ old_picture = ::SelectObject(memory, picture);
    const HGDIOBJ old_font = ::SelectObject(memory, font_);
    ::FillRect(memory, &area, ::GetSysColorBrush(COLOR_WINDOW));
    ::SetBkMode(memory, TRANSPARENT);
    // Runs on while a row's top is inside the area, so a last row that is cut off is drawn too.
    for (int row = top_row_, top = kEdgeInset; row < RowCount() && top < height;
         ++row, top += line_height_)
        PaintRow(memory, row, top);
    ::BitBlt(dc, area.left, area.top, width, height, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, old_font);
    ::SelectObject(memory, old_picture);
    ::DeleteObject(picture);
    ::DeleteDC(memory);
}

void LogView::PaintRow(HDC dc, int row, int top) {
    const Row found = RowAt(row);
    const std::wstring& line = lines_[found.line];
    const std::vector<int> x = Advances(line, found.begin, found.end);
    const auto left = [&](size_t column) { return margin_ + x[column - found.begin]; };

    const Place from = std::min(anchor_, caret_);
    const Place to = std::max(anchor_, caret_);
    // Both at the row's end means nothing is selected, which stands for lines outside the
    // selection.
    size_t selected_begin = found.end;
    size_t selected_end = found.end;
    if (from.line <= found.line && found.line <= to.line) {
        // The selection's columns are limited to this row: columns 2 to 6 of a line with rows 0 to
        // 4 and 4 to 7 mark 2 to 4 in the first and 4 to 6 in the second.
        selected_begin =
            std::clamp(found.line == from.line ? from.column : 0, found.begin, found.end);
        selected_end =
            std::clamp(found.line == to.line ? to.column : line.size(), found.begin, found.end);
    }
    if (selected_begin < selected_end) {
        const RECT band{left(selected_begin), top, left(selected_end), top + line_height_};
        ::FillRect(dc, &band, ::GetSysColorBrush(COLOR_HIGHLIGHT));
    }
    // Runs of one colour between tabs, each character at its measured place.
    const auto selected = [&](size_t i) { return selected_begin <= i && i < selected_end; };
    std::vector<INT> steps;
    for (size_t i = found.begin; i < found.end;) {
        // A tab has no glyph to draw; when selected, the band already covers its space.
        if (line[i] == L'\t') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < found.end && line[end] != L'\t' && selected(end) == selected(i)) ++end;
        steps.clear();
        // Explicit advances keep each glyph where hit testing and the caret expect it, whatever
        // spacing the text call would choose.
        for (size_t j = i; j < end; ++j) steps.push_back(left(j + 1) - left(j));
        ::SetTextColor(dc, ::GetSysColor(selected(i) ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        ::ExtTextOutW(dc, left(i), top, 0, nullptr, line.data() + i, static_cast<UINT>(end - i),
                      steps.data());
        i = end;
    }
}

LRESULT LogView::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    // Signed, since a captured mouse reports negative positions outside the window. It holds
    // client coordinates for the mouse messages handled here, screen ones for WM_CONTEXTMENU, and
    // no position for the rest.
    const POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    switch (message) {
        case WM_SETFONT:
            SetFont(reinterpret_cast<HFONT>(wparam));
            ScrollTo(top_row_);
            // A caret's height is fixed when it is made, so a new line height needs a new caret.
            if (focused_) {
                ::CreateCaret(window_, nullptr, 1, line_height_);
                ::ShowCaret(window_);
            }
            UpdateCaret();
            if (LOWORD(lparam) != 0) ::InvalidateRect(window_, nullptr, FALSE);
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(font_);
        case WM_SIZE: {
            // Rewrapped for the new width, the top line kept at the top.
            const size_t top_line = RowCount() > 0 ? RowAt(top_row_).line : 0;
            // Measures nothing when only the height changed.
            WrapFrom(lines_.size());
            // Rows may have new numbers after wrapping, so the view is set by line, to that line's
            // first row, before ScrollTo limits it.
            top_row_ = static_cast<int>(first_row_[std::min(top_line, lines_.size())]);
            ScrollTo(top_row_);
            UpdateCaret();
            ::InvalidateRect(window_, nullptr, FALSE);
            return 0;
        }
        // Reports the background as erased, because Paint fills the whole client area itself.
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            // BeginPaint and EndPaint run even for an empty client area; without them the window
            // stays invalid and WM_PAINT keeps coming.
            const HDC dc = ::BeginPaint(window_, &paint);
            RECT client{};
            ::GetClientRect(window_, &client);
            if (client.right > 0 && client.bottom > 0) Paint(dc, client);
            ::EndPaint(window_, &paint);
            return 0;
        }
        case WM_VSCROLL:
            OnVerticalScroll(LOWORD(wparam));
            return 0;
        case WM_MOUSEWHEEL:
            OnWheel(GET_WHEEL_DELTA_WPARAM(wparam));
            return 0;
        case WM_LBUTTONDOWN: {
            ::SetFocus(window_);
            // SetFocus has already delivered WM_SETFOCUS by now, so the caret exists when Select
            // moves it.
            const Place place = PlaceAt(point);
            Select((wparam & MK_SHIFT) != 0 ? anchor_ : place, place);
            dragging_ = true;
            last_drag_ = point;
            ::SetCapture(window_);
            ::SetTimer(window_, kDragTimer, kDragTickMs, nullptr);
            return 0;
        }
        // The second press of a double click comes as this message instead of WM_LBUTTONDOWN, so
        // it starts no drag.
        case WM_LBUTTONDBLCLK:
            SelectWord(PlaceAt(point));
            return 0;
        case WM_MOUSEMOVE:
            if (dragging_) {
                last_drag_ = point;
                DragTo(point);
            }
            return 0;
        // A mouse held still sends no moves, so the timer repeats the last point while it lies
        // above or below the window.
        case WM_TIMER: {
            RECT client{};
            ::GetClientRect(window_, &client);
            if (dragging_ && (last_drag_.y < 0 || last_drag_.y >= client.bottom))
                DragTo(last_drag_);
            return 0;
        }
        case WM_LBUTTONUP:
            EndDrag();
            return 0;
        case WM_CAPTURECHANGED:
            // The message names the window gaining the capture; the drag ends only when that is
            // another window or none.
            if (reinterpret_cast<HWND>(lparam) != window_) EndDrag();
            return 0;
        case WM_RBUTTONDOWN:
            ::SetFocus(window_);
            return 0;
        case WM_CONTEXTMENU:
            ShowContextMenu(point);
            return 0;
        case WM_KEYDOWN: {
            const bool control = ::GetKeyState(VK_CONTROL) < 0;
            const bool shift = ::GetKeyState(VK_SHIFT) < 0;
            switch (wparam) {
                case VK_LEFT:
                case VK_RIGHT:
                case VK_UP:
                case VK_DOWN:
                case VK_PRIOR:
                case VK_NEXT:
                case VK_HOME:
                case VK_END:
                    MoveCaretByKey(wparam, shift, control);
                    break;
                case VK_DELETE:
                    if (shift)
                        Cut();
                    else
                        DeleteCharOrSelection(false);
                    break;
                case VK_INSERT:
                    if (control) CopySelection();
                    if (shift) Paste();
                    break;
                case 'A':
                    if (control) SelectAll();
                    break;
                case 'C':
                    if (control) CopySelection();
                    break;
                case 'V':
                    if (control) Paste();
                    break;
                case 'X':
                    if (control) Cut();
                    break;
                default:
                    break;
            }
            return 0;
        }
        // Control characters from shortcuts such as Ctrl+C, handled at WM_KEYDOWN, fall below the
        // space and are dropped here, as is the 0x7F that Ctrl+Backspace sends.
        case WM_CHAR: {
            const auto typed = static_cast<wchar_t>(wparam);
            if (typed == L'\b')
                DeleteCharOrSelection(true);
            else if (typed == L'\r')
                ReplaceSelection(L"\r\n");
            else if (typed == L'\t' || (typed >= L' ' && typed != 0x7F))
                ReplaceSelection(std::wstring(1, typed));
            return 0;
        }
        case WM_GETDLGCODE: {
            // Enter makes a new line; Tab and Escape stay the dialog's.
            const auto* key = reinterpret_cast<const MSG*>(lparam);
            // The pointer is null when the dialog asks in general and not about one key.
            const bool enter =
                key != nullptr && key->message == WM_KEYDOWN && key->wParam == VK_RETURN;
            return DLGC_WANTARROWS | DLGC_WANTCHARS | (enter ? DLGC_WANTMESSAGE : 0);
        }
        case WM_SETFOCUS:
            // Must be set before UpdateCaret, which does nothing without the focus. The caret is
            // shown only once it is in place.
            focused_ = true;
            ::CreateCaret(window_, nullptr, 1, line_height_);
            UpdateCaret();
            ::ShowCaret(window_);
            return 0;
        case WM_KILLFOCUS:
            focused_ = false;
            EndDrag();
            ::DestroyCaret();
            return 0;
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(TextLength());
        case WM_GETTEXT:
            return static_cast<LRESULT>(
                CopyText(reinterpret_cast<wchar_t*>(lparam), static_cast<size_t>(wparam)));
        case WM_SETTEXT: {
            Clear();
            const auto* text = reinterpret_cast<const wchar_t*>(lparam);
            if (text == nullptr || *text == L'\0') return TRUE;
            std::vector<std::wstring> lines;
            const std::wstring whole = text;
            for (size_t begin = 0;;) {
                // Only CR LF divides lines here; a CR or LF alone stays in its line as a
                // character. Text that ends with CR LF gets an empty last line.
                const size_t end = whole.find(L"\r\n", begin);
                // At the last line end is npos, and substr cuts the huge count down to what
                // remains.
                lines.push_back(whole.substr(begin, end - begin));
                if (end == std::wstring::npos) break;
                begin = end + 2;
            }
            Append(std::move(lines));
            return TRUE;
        }
        case EM_SETTABSTOPS:
            // Only the first value is read, and it serves as the distance between all stops; no
            // values restore the default.
            tab_stop_units_ = wparam == 0 || lparam == 0
                                  ? kDefaultTabStop
                                  : std::max(1, *reinterpret_cast<const int*>(lparam));
            WrapFrom(0);
            ScrollTo(top_row_);
            ::InvalidateRect(window_, nullptr, FALSE);
            return TRUE;
        // A line in these edit messages is a wrapped row, not an entry of lines_. Empty text still
        // counts as one.
        case EM_GETLINECOUNT:
            return std::max(1, RowCount());
        case EM_GETFIRSTVISIBLELINE:
            return top_row_;
        case EM_GETRECT: {
            auto* area = reinterpret_cast<RECT*>(lparam);
            if (area == nullptr) return 0;
            ::GetClientRect(window_, area);
            area->left += margin_;
            // In a window narrower than its margins the rectangle becomes empty instead of turning
            // inside out.
            area->right = std::max(area->left, area->right - margin_);
            area->top += kEdgeInset;
            area->bottom = std::max(area->top, area->bottom - kEdgeInset);
            return 0;
        }
        case EM_LINEINDEX: {
            const int asked = static_cast<int>(wparam);
            if (lines_.empty()) return asked == 0 || asked == -1 ? 0 : -1;
            // -1 asks about the row that holds the caret.
            const int row = asked == -1 ? RowOf(caret_) : asked;
            if (row < 0 || row >= RowCount()) return -1;
            const Row found = RowAt(row);
            return static_cast<LRESULT>(CharIndexOf({found.line, found.begin}));
        }
        case EM_POSFROMCHAR: {
            if (lines_.empty()) return MAKELONG(margin_, kEdgeInset);
            const Place place = PlaceOfCharIndex(static_cast<size_t>(wparam));
            const int row = RowOf(place);
            const Row found = RowAt(row);
            const std::vector<int> x = Advances(lines_[found.line], found.begin, found.end);
            const size_t column = std::clamp(place.column, found.begin, found.end);
            const int left = margin_ + x[column - found.begin];
            // Negative for a character above the view, which is why both halves are packed as
            // signed 16-bit values.
            const int top = kEdgeInset + (row - top_row_) * line_height_;
            return MAKELONG(static_cast<short>(left), static_cast<short>(top));
        }
        default:
            return ::DefWindowProcW(window_, message, wparam, lparam);
    }
}

}  // namespace tarvix::app::win32
