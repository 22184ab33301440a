#include <QApplication>

#include "main_form.h"
#include "user_dialogs.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvix"));

    tarvix::app::ScreenDialogs dialogs;
    tarvix::app::TMainForm MainForm(dialogs);
    MainForm.CenterOnDesktop();
    MainForm.show();
    return QApplication::exec();
}
