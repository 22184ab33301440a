#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvix::app {

// A window's controls, dialogs and boxes as the window's behaviour
// (MainFormBehaviour) works them: each window implements this over its own
// toolkit. Text is in the engine's encoding (the system's 8-bit text on
// Linux, UTF-8 on Windows).
class MainFormView {
public:
    enum class FileDialog { kOpen, kSave };
    enum class Field { kInputFileName, kOutputFileName, kStart, kLength };

    virtual ~MainFormView() = default;

    // Runs the dialog; the chosen full path, or nothing when the user
    // cancelled. The open dialog accepts the name of a missing file.
    virtual std::optional<std::string> ChooseFile(FileDialog dialog) = 0;

    virtual std::string FieldText(Field field) const = 0;
    virtual void SetFieldText(Field field, const std::string& text) = 0;
    virtual void SetGoEnabled(bool enabled) = 0;

    virtual void EmptyLog() = 0;
    // Shows `lines` after the log's last line, all in one go.
    virtual void AppendToLog(const std::vector<std::string>& lines) = 0;
    // The header lines about to be logged (label, TAB, value): a view may set
    // the log's tab stops so that every value starts in one column.
    virtual void LayOutHeaderValues(const std::vector<std::string>& /*lines*/) {}

    // A modal box with the error icon and one "OK" button; returns when the
    // user has dismissed it.
    virtual void ShowMessageBox(const std::string& title, const std::string& text) = 0;

    // Closes the window, which ends the program.
    virtual void CloseWindow() = 0;
};

}  // namespace tarvix::app
