#include "user_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace tarvix::app {

std::optional<QString> ScreenDialogs::ChooseFile(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    // The dialog opens with the name last chosen in it the next time.
    dialog.selectFile(chosen.front());
    return chosen.front();
}

void ScreenDialogs::ShowError(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.exec();
}

QString GeneralErrorReportText(const QString& failure_text) {
    if (!failure_text.isEmpty() && failure_text.back() > QChar(u'.')) return failure_text + u'.';
    return failure_text;
}

void ShowGeneralErrorReport(UserDialogs& dialogs, QWidget* parent, const QString& failure_text) {
    dialogs.ShowError(parent, QApplication::applicationDisplayName(),
                      GeneralErrorReportText(failure_text));
}

}  // namespace tarvix::app
