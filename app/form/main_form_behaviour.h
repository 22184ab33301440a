#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main_form_view.h"
#include "run_engine.h"
#include "run_reporter.h"

namespace tarvix::app {

// The title of the general error report's box.
inline constexpr std::string_view kApplicationTitle = "Tarvix";

// What the window does, whatever draws it: the four click handlers, the
// enabling of "Go!", the header listing and the prefilled range of an input
// pick, the reading of the number fields, the run's log and error boxes, and
// the general error report. Each window's TMainForm derives from it, so the
// run state is the form's own, and is the view it works.
class MainFormBehaviour : public TRunEngine, private RunReporter {
public:
    explicit MainFormBehaviour(MainFormView& view);

    // The click handlers. A failure that leaves one ends it and is shown in
    // the general error report; the window goes on.
    void InputFileBtnClick();
    void OutputFileBtnClick();
    void GoBtnClick();
    void ExitBtnClick();

    // A path that comes another way than the dialog (the command line, a
    // drop), used as a confirmed pick in that dialog would use it.
    void PickInputFile(const std::string& path);
    void PickOutputFile(const std::string& path);

private:
    // RunReporter: the run's log and its error boxes.
    void ClearLog() override;
    void AppendLogLine(const std::string& line) override;
    void ShowErrorBox(const std::string& message) override;

    // Every handler runs through here: the one place where a failure that
    // leaves a handler is caught and reported.
    void RunHandler(const std::function<void()>& handler);
    void UseInputFile(const std::string& path);
    void UseOutputFile(const std::string& path);
    void UpdateGoBtn();
    void FlushLog();

    MainFormView& view_;
    // Lines logged since the view was last brought up to date. A run can log
    // a line per removed FWAIT; handing each to the view alone lays the text
    // out again per line and takes minutes for 100,000 of them.
    std::vector<std::string> pending_log_;
};

// The general error report's text: the failure's text, with a full stop
// added when its last character sorts after ".".
std::string GeneralErrorReportText(std::string_view failure_text);

// A number field's value: its text read as an integer, 0 when it is none.
std::int32_t FieldNumber(std::string_view text);

}  // namespace tarvix::app
