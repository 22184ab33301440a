// Renders the window after an input pick to a PNG file, for the README:
//   tarvix_window_shot INPUT.exe OUTPUT.png
// Runs on Qt's offscreen platform unless another one is asked for.
#include <QApplication>
#include <QFileDialog>
#include <QPixmap>
#include <QPushButton>
#include <cstdio>

#include "main_form.h"
#include "user_dialogs.h"

namespace {

// Answers the open dialog with the one file it was given.
class PresetDialogs : public tarvix::app::UserDialogs {
public:
    explicit PresetDialogs(QString input) : input_(std::move(input)) {}
    std::optional<QString> ChooseFile(QFileDialog&) override { return input_; }
    void ShowError(QWidget*, const QString& title, const QString& text) override {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
        failed_ = true;
    }
    bool Failed() const { return failed_; }

private:
    QString input_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: tarvix_window_shot INPUT.exe OUTPUT.png\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvix"));

    PresetDialogs dialogs(QString::fromLocal8Bit(argv[1]));
    tarvix::app::TMainForm form(dialogs);
    form.show();
    form.findChild<QPushButton*>(QStringLiteral("InputFileBtn"))->click();
    QApplication::processEvents();
    if (dialogs.Failed()) return 1;
    if (!form.grab().save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "tarvix_window_shot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
