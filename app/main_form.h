#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_form_behaviour.h"
#include "main_form_view.h"
#include "user_dialogs.h"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileDialog;
class QLineEdit;

namespace Ui {
class MainForm;
}

namespace tarvix::app {

// The one window on Qt. Its controls come from main_form.ui; what it does is
// MainFormBehaviour's (the run state and operations are the window's own),
// and it is that behaviour's view: controls, dialogs and boxes.
class TMainForm : public QWidget, public MainFormBehaviour, private MainFormView {
    Q_OBJECT

public:
    explicit TMainForm(UserDialogs& dialogs, QWidget* parent = nullptr);
    ~TMainForm() override;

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
    // MainFormView. A chosen file's folder is where its dialog opens next
    // time, in this run and the next ones.
    std::optional<std::string> ChooseFile(FileDialog dialog) override;
    std::string FieldText(Field field) const override;
    void SetFieldText(Field field, const std::string& text) override;
    void SetGoEnabled(bool enabled) override;
    void EmptyLog() override;
    void AppendToLog(const std::vector<std::string>& lines) override;
    // Tab stops that start every header value in one column.
    void LayOutHeaderValues(const std::vector<std::string>& lines) override;
    void ShowMessageBox(const std::string& title, const std::string& text) override;
    void CloseWindow() override;

    QLineEdit* FieldEdit(Field field) const;

    std::unique_ptr<Ui::MainForm> ui_;
    UserDialogs& dialogs_;
    QFileDialog* OpenDialog;
    QFileDialog* SaveDialog;
};

}  // namespace tarvix::app
