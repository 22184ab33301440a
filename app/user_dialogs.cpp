#include "user_dialogs.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>

#include "main_form_behaviour.h"

namespace tarvix::app {
namespace {

// The list of names that the file dialog's completer shows under the typed
// name is a popup window of its own. Enter that accepts a typed path while
// the list is open closes the dialog but leaves the list on the screen, and
// the completer opens it again when a folder's contents arrive after the
// dialog has gone. A popup on the screen takes the next click anywhere only
// to close itself: the user's click on a button did nothing. The lists go
// with their dialog.
class CompleterListsCloser : public QObject {
public:
    static constexpr const char* kName = "CompleterListsCloser";

    // The dialog's closer, made the first time.
    static CompleterListsCloser& Of(QFileDialog& dialog) {
        auto* made = dialog.findChild<QObject*>(kName, Qt::FindDirectChildrenOnly);
        if (made == nullptr) made = new CompleterListsCloser(dialog);
        return *static_cast<CompleterListsCloser*>(made);
    }

    void CloseLists() const {
        for (QCompleter* completer : dialog_.findChildren<QCompleter*>())
            completer->popup()->hide();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && !dialog_.isVisible()) {
            // Once the showing is over: hiding a popup within its own show
            // leaves Qt's list of open popups behind.
            QMetaObject::invokeMethod(qobject_cast<QWidget*>(watched), &QWidget::hide,
                                      Qt::QueuedConnection);
        }
        return false;
    }

private:
    explicit CompleterListsCloser(QFileDialog& dialog) : QObject(&dialog), dialog_(dialog) {
        setObjectName(kName);
        for (QCompleter* completer : dialog.findChildren<QCompleter*>())
            completer->popup()->installEventFilter(this);
    }

    QFileDialog& dialog_;
};

}  // namespace

std::optional<QString> ScreenDialogs::ChooseFile(QFileDialog& dialog) {
    const CompleterListsCloser& closer = CompleterListsCloser::Of(dialog);
    const int result = dialog.exec();
    closer.CloseLists();
    if (result != QDialog::Accepted) return std::nullopt;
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
    return QString::fromStdString(tarvix::app::GeneralErrorReportText(failure_text.toStdString()));
}

}  // namespace tarvix::app
