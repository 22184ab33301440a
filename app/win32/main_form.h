#pragma once

// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

#include "main_form_behaviour.h"
#include "main_form_view.h"

namespace tarvix::app::win32 {

// The one window on Windows, made with the Win32 API: its controls come from
// the table in form_layout.h; what it does is MainFormBehaviour's (the run
// state and operations are the window's own), and it is that behaviour's
// view: controls, common file dialogs, message boxes.
class TMainForm : public MainFormBehaviour, private MainFormView {
public:
    explicit TMainForm(HINSTANCE instance);
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    HWND Handle() const { return window_; }

    // Shows the window centred on the desktop's work area.
    void ShowCentred(int show_command);

    // Picks `path` as the input once the window is up, as "Input file"
    // would: the file named on the command line.
    void PickInputFileLater(const std::wstring& path);

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
    void Command(int id);

    void CreateControls();
    // Places every control for `dpi` pixels per inch and gives it the
    // window's font at that size.
    void LayOut(UINT dpi);
    void FitLabel(int label, int field);
    void SetButtonPictures();
    HWND Control(int id) const { return GetDlgItem(window_, id); }

    // MainFormView.
    std::optional<std::string> ChooseFile(FileDialog dialog) override;
    std::string FieldText(Field field) const override;
    void SetFieldText(Field field, const std::string& text) override;
    void SetGoEnabled(bool enabled) override;
    void EmptyLog() override;
    void AppendToLog(const std::vector<std::string>& lines) override;
    void LayOutHeaderValues(const std::vector<std::string>& lines) override;
    void ShowMessageBox(const std::string& title, const std::string& text) override;
    void CloseWindow() override;

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    // Narrowed copies of the font for labels whose captions are wider than
    // their room.
    std::vector<HFONT> narrowed_fonts_;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    std::vector<HIMAGELIST> pictures_;
    // Each dialog opens with the name last chosen in it.
    std::wstring open_dialog_name_;
    std::wstring save_dialog_name_;
    std::wstring input_at_start_;
};

}  // namespace tarvix::app::win32
