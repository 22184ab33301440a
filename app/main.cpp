#include <QApplication>
#include <QCommandLineParser>
#include <QMetaObject>
#include <cstdio>
#include <string_view>

#include "main_form.h"
#include "user_dialogs.h"

#ifndef TARVIX_VERSION
#define TARVIX_VERSION "unknown"
#endif

namespace {

void NameTheApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Tarvix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVIX_VERSION));
}

void DescribeOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("Replaces each FWAIT (9B) that directly follows an x87 instruction in a\n"
                       "32-bit Windows executable with NOP (90), in a window."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("the input, picked at start as if chosen with \"Input file\""),
        QStringLiteral("[FILE]"));
}

// --help and --version only print a text, which needs no display.
bool AsksForTextOnly(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        // --help-all lists the options of Qt's GUI too, which only the full
        // application knows.
        if (arg == "-h" || arg == "--help" || arg == "-v" || arg == "--version") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCommandLineParser parser;
    DescribeOptions(parser);
    if (AsksForTextOnly(argc, argv)) {
        const QCoreApplication text_only(argc, argv);
        NameTheApplication();
        // Prints the text and ends the program.
        parser.process(text_only);
    }

    QApplication application(argc, argv);
    NameTheApplication();
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvix"));
    parser.process(application);
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        std::fputs(qPrintable(QStringLiteral("tarvix: one FILE at most\n\n") + parser.helpText()),
                   stderr);
        return 2;
    }

    tarvix::app::ScreenDialogs dialogs;
    tarvix::app::TMainForm MainForm(dialogs);
    MainForm.CenterOnDesktop();
    MainForm.show();
    if (!files.isEmpty()) {
        // Once the window is up, so that an error box stands in front of it.
        QMetaObject::invokeMethod(
            &MainForm, [&MainForm, file = files.front()] { MainForm.PickInputFile(file); },
            Qt::QueuedConnection);
    }
    return QApplication::exec();
}
