#pragma once

#include <QString>
#include <optional>

class QFileDialog;
class QWidget;

namespace tarvix::app {

// Every modal dialog the window opens goes through here, so that tests can
// answer them without a dialog on the screen.
class UserDialogs {
public:
    virtual ~UserDialogs() = default;

    // Runs the prepared file dialog; the chosen full path, or nothing when the
    // user cancelled.
    virtual std::optional<QString> ChooseFile(QFileDialog& dialog) = 0;

    // A modal message box with the error icon and one "OK" button; returns
    // when the user has dismissed it.
    virtual void ShowError(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real dialogs on the screen.
class ScreenDialogs : public UserDialogs {
public:
    std::optional<QString> ChooseFile(QFileDialog& dialog) override;
    void ShowError(QWidget* parent, const QString& title, const QString& text) override;
};

// The text of the general error report for a failure that leaves a click
// handler (see MainFormBehaviour).
QString GeneralErrorReportText(const QString& failure_text);

}  // namespace tarvix::app
