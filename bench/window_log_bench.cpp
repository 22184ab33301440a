// How long the window takes from a click on "Go!" to a log that shows every
// line of a run with 100,000 removed FWAITs: load, scan, save, the log handed
// to the view, and the view painted. For contrast, the same lines handed to
// the view one at a time. Runs on Qt's offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <optional>
#include <string>

#include "main_form.h"
#include "temp_folder.h"
#include "user_dialogs.h"

namespace {

constexpr int kRemovals = 100000;

// Answers the open dialog with the input and the save dialog with the output.
class PresetDialogs : public tarvix::app::UserDialogs {
public:
    PresetDialogs(QString input, QString output)
        : input_(std::move(input)), output_(std::move(output)) {}
    std::optional<QString> ChooseFile(QFileDialog& dialog) override {
        return dialog.acceptMode() == QFileDialog::AcceptOpen ? input_ : output_;
    }
    void ShowError(QWidget*, const QString&, const QString& text) override {
        qFatal("unexpected error box: %s", qPrintable(text));
    }

private:
    QString input_;
    QString output_;
};

// FLD ST(0),ST(0) then FWAIT, over and over: one "Found" line each.
std::string WriteManyRemovals(const tarvix::testing::TempFolder& folder) {
    tarvix::testing::Bytes image{0x90};
    for (int i = 0; i < kRemovals; ++i) image.insert(image.end(), {0xD9, 0xC0, 0x9B});
    const std::string path = folder.File("many.exe");
    tarvix::testing::WriteBytes(path, image);
    return path;
}

void BM_GoShowsEveryFoundLine(benchmark::State& state) {
    const tarvix::testing::TempFolder folder;
    PresetDialogs dialogs(QString::fromStdString(WriteManyRemovals(folder)),
                          QString::fromStdString(folder.File("out.exe")));
    tarvix::app::TMainForm form(dialogs);
    form.show();
    form.findChild<QPushButton*>("InputFileBtn")->click();
    form.findChild<QPushButton*>("OutputFileBtn")->click();
    auto* log = form.findChild<QPlainTextEdit*>("MemoLog");
    auto* go = form.findChild<QPushButton*>("GoBtn");
    for (auto _ : state) {
        go->click();
        log->viewport()->repaint();
        QApplication::processEvents();
    }
    if (log->blockCount() != kRemovals + 4) state.SkipWithError("the log is incomplete");
    state.counters["lines"] = log->blockCount();
}
BENCHMARK(BM_GoShowsEveryFoundLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What handing the view one line at a time costs, for a part of the lines.
void BM_LinesOneAtATime(benchmark::State& state) {
    QPlainTextEdit view;
    view.resize(397, 152);
    view.show();
    for (auto _ : state) {
        view.clear();
        for (int i = 0; i < state.range(0); ++i) view.appendPlainText("Found FLD ST(0),ST(0)");
        view.viewport()->repaint();
    }
    state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LinesOneAtATime)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
