#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "run_engine.h"
#include "run_reporter.h"
#include "user_dialogs.h"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileDialog;

namespace Ui {
class MainForm;
}

namespace tarvix::app {

// The one window. Its controls come from main_form.ui; it is the run engine
// itself (the run state and operations are the window's own) and shows the
// run's log and error boxes.
class TMainForm : public QWidget, private RunReporter, public TRunEngine {
    Q_OBJECT

public:
    explicit TMainForm(UserDialogs& dialogs, QWidget* parent = nullptr);
    ~TMainForm() override;

    void InputFileBtnClick();
    void OutputFileBtnClick();
    void GoBtnClick();
    void ExitBtnClick();

    // Centres the window on the desktop, as it is shown at start.
    void CenterOnDesktop();

    // Picks `path` as the input as if it had been chosen with "Input file":
    // the file named on the command line.
    void PickInputFile(const QString& path);

    // Where each dialog's last folder is kept between runs.
    static constexpr const char* kSettingsOrganization = "tarvix";
    static constexpr const char* kSettingsApplication = "tarvix";

protected:
    // A file dropped on the output field becomes the output; dropped anywhere
    // else on the window, the input. Nothing else is taken.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // RunReporter: the log shown in MemoLog, the error box.
    void ClearLog() override;
    void AppendLogLine(const std::string& line) override;
    void ShowErrorBox(const std::string& message) override;

    // Every click handler runs through here: the one place where a failure
    // that leaves a handler is caught and shown in the general error report.
    void RunHandler(const std::function<void()>& handler);
    void FlushLog();
    void UpdateGoBtn();

    // What a confirmed pick does with its path, "Go!" aside.
    void UseInputFile(const QString& path);
    void UseOutputFile(const QString& path);
    // Runs the dialog; a chosen file's folder is where it opens next time,
    // in this run and the next ones.
    std::optional<QString> ChooseFile(QFileDialog& dialog);
    // Tab stops that start every header value in one column.
    void AlignHeaderValues(const QStringList& lines);

    std::unique_ptr<Ui::MainForm> ui_;
    UserDialogs& dialogs_;
    QFileDialog* OpenDialog;
    QFileDialog* SaveDialog;
    // Lines logged since the view was last brought up to date. A run can log
    // a line per removed FWAIT; handing each to the view alone lays the text
    // out again per line and takes minutes for 100,000 of them.
    QStringList pending_log_;
};

}  // namespace tarvix::app
