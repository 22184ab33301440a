// Drives the real window on Qt's offscreen platform: controls are found by
// object name, clicked with QTest, and the dialogs are answered through the
// window's dialog seam.
#include "main_form.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTextBlock>
#include <QtTest>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "button_pictures.h"
#include "integer_text.h"
#include "pe_file_info.h"
#include "pe_fixture.h"
#include "temp_folder.h"
#include "user_dialogs.h"

using tarvix::app::ButtonPicture;
using tarvix::app::TMainForm;
using tarvix::testing::Bytes;
using tarvix::testing::ReadBytes;
using tarvix::testing::TempFolder;
using tarvix::testing::WriteBytes;

namespace {

// Answers the file dialogs from a queue (an empty answer cancels) and records
// every error box with the log as the user sees it behind the box.
class ScriptedDialogs : public tarvix::app::UserDialogs {
public:
    // Holds copies and no pointers into the window, so it can be read after the log has moved on
    // or the window is gone.
    struct Box {
        QString title;
        QString text;
        QString log_behind;
    };

    // Records the dialog by its object name before looking at the queue, so a cancelled dialog is
    // listed in `asked` too. An exhausted queue cancels, which keeps a click from ever waiting for
    // a user.
    std::optional<QString> ChooseFile(QFileDialog& dialog) override {
        asked.append(dialog.objectName());
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void ShowError(QWidget* parent, const QString& title, const QString& text) override {
        // Looks the log up by name below the parent and copies its text at this moment. Without a
        // parent or a log the copy is empty, the same as for an empty log.
        const auto* log = parent ? parent->findChild<QPlainTextEdit*>("MemoLog") : nullptr;
        boxes.push_back({title, text, log ? log->toPlainText() : QString()});
    }

    std::deque<std::optional<QString>> answers;
    QStringList asked;
    std::vector<Box> boxes;
};

QString Path(const std::string& path) {
    return QString::fromStdString(path);
}

// What `tarvix-cli ARGS` prints, line by line; an empty list when it fails.
QStringList CliLines(const QStringList& args) {
    QProcess cli;
    cli.start(QStringLiteral(TARVIX_CLI), args);
    // A tool that cannot start, runs for more than 30 seconds or exits with an error gives the
    // empty list. A caller that relies on the comparison should therefore know that its expected
    // listing is not empty.
    if (!cli.waitForFinished(30000) || cli.exitCode() != 0) return {};
    // The output ends in a line break, so splitting "a\nb\n" gives "a", "b" and an empty string;
    // the last one is no line and is removed.
    QStringList lines = QString::fromLocal8Bit(cli.readAllStandardOutput()).split(u'\n');
    lines.removeLast();  // after the last line break
    return lines;
}

namespace fixture = tarvix::pe::fixture;

// A PE file with one named export whose directory claims `count` functions
// and names: beyond one, the export tables run past the end of the file.
Bytes ExportsPastTheEnd(std::uint32_t count) {
    // The tables really hold one address and one name; only the two counts are overstated. With
    // 0x00FFFFFF the directory claims 16,777,215 entries of four bytes, almost 64 MiB, in a small
    // file. With 1 it tells the truth, which gives a well-formed file for comparison.
    fixture::Exports exports;
    exports.addresses = {fixture::kDataRva};
    exports.names = {{"f", 0}};
    exports.number_of_functions = count;
    exports.number_of_names = count;
    return fixture::PEBuilder().Export(exports).Build();
}

// A PE file of `size` bytes whose export name pointer table fills it, every
// pointer naming the same export: its full reader holds several bytes per
// byte of the file.
Bytes HugeExportTable(std::uint32_t size) {
    fixture::Exports exports;
    // 0x10000 addresses cover every value a 16-bit ordinal can take, so whatever the ordinal table
    // holds, it is a valid index.
    exports.addresses.assign(0x10000, fixture::kDataRva);
    exports.names = {{"f", 0}};
    fixture::Layout layout;
    Bytes bytes = fixture::PEBuilder().Export(exports).Build(&layout);
    const std::uint32_t name = layout.end_of_data;
    fixture::PutText(bytes, name, "bomb");
    // Rounds down to a multiple of four after adding eight, which leaves at least five bytes for
    // the four letters and a terminating zero. With the name at 0x1001 the table starts at 0x1008;
    // at 0x1004 it starts at 0x100C.
    const std::uint32_t table = (name + 8) & ~3u;
    // As many 4-byte pointers as fit between the table's start and the end of the file; for 64 MiB
    // that is a little under 16.8 million. `size` must lie beyond the table's start, or the
    // unsigned subtraction wraps.
    const std::uint32_t count = (size - table) / 4;
    // The file must have its full length before the loop writes the pointers, since the table
    // reaches to the end.
    bytes.resize(size);
    for (std::uint32_t i = 0; i < count; ++i)
        fixture::Put32(bytes, table + 4 * i, name + fixture::kDelta);
    // The ordinals overlap the names: halves of the name's RVA, inside the
    // 64 Ki entries the address table really has.
    const std::uint32_t directory = layout.export_directory_rva - fixture::kDelta;
    // In a PE export directory, offsets 20 and 24 hold the numbers of functions and names, and 32
    // and 36 the RVAs of the name pointers and of the ordinals. Both RVAs get the same table, so
    // no second one has to be fitted in. Adding kDelta turns a file offset into an RVA.
    fixture::Put32(bytes, directory + 20, count);
    fixture::Put32(bytes, directory + 24, count);
    fixture::Put32(bytes, directory + 32, table + fixture::kDelta);
    fixture::Put32(bytes, directory + 36, table + fixture::kDelta);
    // The data section maps the whole file.
    fixture::Put32(bytes, fixture::kSectionTableOffset + 8, size);
    // The raw size excludes what lies before the section's data, so that raw start plus raw size
    // is exactly the end of the file.
    fixture::Put32(bytes, fixture::kSectionTableOffset + 16, size - fixture::kDataRaw);
    return bytes;
}

// Runs `program args...` to its end; its peak resident size in bytes, or -1
// when it failed.
long PeakResidentSize(const QString& program, const QStringList& args) {
    // `words` owns the argument texts and `argv` only points into them, so `words` is complete
    // before the first pointer is taken; a later push_back could move the strings. All of this
    // happens before fork, which leaves the child nothing to do but call execv.
    std::vector<std::string> words{program.toStdString()};
    for (const QString& arg : args) words.push_back(arg.toStdString());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output the
        // child inherited from the test program; the status 127 then makes the parent return -1.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of just this child. A figure over all children so far would keep the
    // highest peak, and a second, smaller run could not be measured.
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // Linux gives ru_maxrss in KiB.
    return usage.ru_maxrss * 1024L;
}

// Drags `data` over `target` and drops it at the target's centre, as a file
// manager does; whether the drop was taken. The pick follows the drop.
bool DropOn(QWidget* target, const QMimeData& data) {
    // The events are sent straight to the widget in the order a real drag has: enter, move, then
    // drop or leave. Nothing here depends on a real pointer or on a window manager.
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    // A target that refuses either event gets a leave event and no drop, as when a user lets go
    // over a place that takes nothing.
    if (!enter.isAccepted() || !move.isAccepted()) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        return false;
    }
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // The drop handler only accepts the file and leaves the pick for the event loop. Without this
    // call the caller would look at fields that have not been filled yet.
    QCoreApplication::processEvents();
    return drop.isAccepted();
}

}  // namespace

// Qt Test runs each private slot as a test, with init before and cleanup after it. A slot whose
// name ends in _data fills a table instead, and its partner runs once for each row, again with a
// fresh window. The helpers above the slots find controls by object name, so renaming a control in
// the window breaks the tests that use it.
class MainFormTest : public QObject {
    Q_OBJECT

private:
    QPushButton* Button(const char* name) const { return form_->findChild<QPushButton*>(name); }
    QLineEdit* Edit(const char* name) const { return form_->findChild<QLineEdit*>(name); }
    QPlainTextEdit* Log() const { return form_->findChild<QPlainTextEdit*>("MemoLog"); }
    QStringList LogLines() const {
        const QString text = Log()->toPlainText();
        // Splitting an empty text would give a list with one empty string; an empty log has to
        // compare equal to an empty list.
        return text.isEmpty() ? QStringList() : text.split(u'\n');
    }
    void Click(const char* name) {
        QPushButton* button = Button(name);
        // In a helper QVERIFY returns from the helper alone. The test is marked as failed but runs
        // on after the call.
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void PickInput(const QString& path) {
        // The answer must be queued before the click, since the dialog is asked for while the
        // click is handled.
        dialogs_->answers.push_back(path);
        Click("InputFileBtn");
    }
    void PickOutput(const QString& path) {
        dialogs_->answers.push_back(path);
        Click("OutputFileBtn");
    }
    // A small file that is no PE file: the reader lists "Not a PE File".
    QString PlainFile() {
        const std::string path = folder_->File("plain.exe");
        // Ten bytes at a fixed path in the test's folder. A second call writes the same file again
        // and returns the same path.
        WriteBytes(path, Bytes{'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
        return Path(path);
    }
    static QString SampleExe() {
#ifdef TARVIX_SAMPLE_EXE
        return QStringLiteral(TARVIX_SAMPLE_EXE);
#else
        return QString();
#endif
    }

    std::unique_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<TMainForm> form_;
    std::unique_ptr<TempFolder> folder_;

private slots:
    void init() {
        folder_ = std::make_unique<TempFolder>();
        dialogs_ = std::make_unique<ScriptedDialogs>();
        // The window is given a reference to the dialogs, so they are created before it.
        form_ = std::make_unique<TMainForm>(*dialogs_);
        form_->show();
        // Clicks and laid-out text need a window that is really shown. The wait gives up after a
        // time and returns false, which fails the test instead of hanging it.
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }
    void cleanup() {
        // The window goes first because it was built on the dialogs, and the folder last, when
        // nothing is left that could use its files.
        form_.reset();
        dialogs_.reset();
        folder_.reset();
    }

    // Positions are relative to the parent widget: the log's (2, 15) counts from the corner of its
    // group box, the other rows from the window.
    void formMatchesLayoutTable_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::newRow("InputFileBtn") << "InputFileBtn" << QRect(8, 8, 89, 25) << "Input file";
        QTest::newRow("OutputFileBtn") << "OutputFileBtn" << QRect(8, 48, 89, 25) << "Output file";
        QTest::newRow("InputFileNameEdit") << "InputFileNameEdit" << QRect(104, 8, 305, 21) << "";
        QTest::newRow("OutputFileNameEdit")
            << "OutputFileNameEdit" << QRect(104, 48, 305, 21) << "";
        QTest::newRow("LogGroupBox") << "LogGroupBox" << QRect(8, 128, 401, 169) << "Execution Log";
        QTest::newRow("MemoLog") << "MemoLog" << QRect(2, 15, 397, 152) << "";
        QTest::newRow("GoBtn") << "GoBtn" << QRect(44, 304, 75, 25) << "Go!";
        QTest::newRow("ExitBtn") << "ExitBtn" << QRect(297, 304, 75, 25) << "Exit";
        QTest::newRow("StartEdit") << "StartEdit" << QRect(80, 88, 121, 21) << "0";
        QTest::newRow("LengthEdit") << "LengthEdit" << QRect(288, 88, 121, 21) << "0";
        QTest::newRow("Label1") << "Label1" << QRect(8, 92, 64, 13) << "Base of Code";
        QTest::newRow("Label2") << "Label2" << QRect(216, 92, 60, 13) << "Size of Code";
    }
    void formMatchesLayoutTable() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        auto* widget = form_->findChild<QWidget*>(name);
        QVERIFY2(widget, qPrintable(name));
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // A label is as wide as its caption needs, at least the table's width,
            // and never reaches the field it names.
            QCOMPARE(label->pos(), geometry.topLeft());
            QCOMPARE(label->height(), geometry.height());
            QVERIFY(label->width() >= geometry.width());
            QVERIFY(label->width() >= label->sizeHint().width());
            const char* field = name == "Label1" ? "StartEdit" : "LengthEdit";
            // Keeps at least two free pixel columns before the field. Label1 starts at 8, and at
            // the table's width of 64 its right edge is 71; the field starts at 80, so the edge
            // may reach 77 when a font needs more room.
            QVERIFY(label->geometry().right() < Edit(field)->x() - 2);
            QCOMPARE(label->font().pointSize(), 8);
            QCOMPARE(label->text(), caption);
            // Labels leave here because their width may exceed the table's, and the exact
            // comparison below would reject that.
            return;
        }
        QCOMPARE(widget->geometry(), geometry);
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            QCOMPARE(button->text(), caption);
            // A push button inside a dialog is auto-default unless told otherwise, and Enter in a
            // field would then press it.
            QVERIFY(!button->autoDefault());
            QVERIFY(!button->isDefault());
            QCOMPARE(button->iconSize(), QSize(16, 16));
            QVERIFY(!button->icon().isNull());
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            QCOMPARE(edit->text(), caption);
            // Only the two path fields have names ending in "NameEdit". They are filled by picks
            // and drops and cannot be typed into, unlike the two number fields.
            QCOMPARE(edit->isReadOnly(), name.endsWith("NameEdit"));
        } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
            QCOMPARE(box->title(), caption);
        } else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
            QCOMPARE(memo->parentWidget()->objectName(), QString("LogGroupBox"));
            QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
            QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
            QVERIFY(!memo->isReadOnly());
            QVERIFY(memo->toPlainText().isEmpty());
        }
        // No caption carries a keyboard accelerator.
        QVERIFY(!caption.contains(u'&'));
    }

    void windowIsAFixedDialog() {
        QCOMPARE(form_->objectName(), QString("MainForm"));
        QCOMPARE(form_->size(), QSize(417, 335));
        // Equal minimum and maximum sizes are what keep the window from being resized.
        QCOMPARE(form_->minimumSize(), QSize(417, 335));
        QCOMPARE(form_->maximumSize(), QSize(417, 335));
        const Qt::WindowFlags flags = form_->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(form_->windowTitle().startsWith("Tarvix by "));
        QVERIFY(form_->windowTitle().endsWith(")"));
        QCOMPARE(form_->font().pointSize(), 8);
        // findChildren also returns the widgets inside the file dialogs, which are children of the
        // form but windows of their own. Comparing window() leaves those out.
        for (auto* child : form_->findChildren<QWidget*>())
            if (child->window() == form_.get()) {
                QCOMPARE(child->font().family(), form_->font().family());
                QCOMPARE(child->font().pointSize(), 8);
            }
    }

    void startState() {
        QVERIFY(!Button("GoBtn")->isEnabled());
        QVERIFY(Button("InputFileBtn")->isEnabled());
        QCOMPARE(Edit("StartEdit")->text(), QString("0"));
        QCOMPARE(Edit("LengthEdit")->text(), QString("0"));
        // Asks the form for its own focus widget, which is known even when the window is not the
        // active one.
        QCOMPARE(form_->focusWidget(), Button("InputFileBtn"));
        QVERIFY(form_->InputFileName.empty());
        QVERIFY(form_->OutputFileName.empty());
    }

    void tabOrderRunsAcrossTheWindow() {
        const QStringList expected = {
            "InputFileBtn", "OutputFileBtn", "InputFileNameEdit", "OutputFileNameEdit", "MemoLog",
            "GoBtn",        "ExitBtn",       "StartEdit",         "LengthEdit"};
        QStringList chain;
        QWidget* widget = Button("InputFileBtn");
        // The focus chain is a ring that also holds widgets Tab does not stop at, so those are
        // filtered out by their policy. The limit of 100 entries ends the walk if the ring should
        // not lead back to the first button.
        do {
            if (widget->focusPolicy() & Qt::TabFocus) chain.append(widget->objectName());
            widget = widget->nextInFocusChain();
        } while (widget != Button("InputFileBtn") && chain.size() < 100);
        QCOMPARE(chain, expected);
        // Tab leaves the log instead of typing a TAB into it.
        QVERIFY(Log()->tabChangesFocus());
    }

    void fileDialogsHaveTheirFiltersAndOptions() {
        // The dialogs are children of the form, created with it, so their settings can be
        // inspected without opening them.
        auto* open = form_->findChild<QFileDialog*>("OpenDialog");
        auto* save = form_->findChild<QFileDialog*>("SaveDialog");
        QVERIFY(open && save);
        QCOMPARE(open->nameFilters(), QStringList{"EXE files (*.exe *.EXE)"});
        QCOMPARE(save->nameFilters(), QStringList{"Exe files (*.exe *.EXE)"});
        QCOMPARE(open->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(save->acceptMode(), QFileDialog::AcceptSave);
        for (QFileDialog* dialog : {open, save}) {
            // Any typed name is accepted, no extension is added, nothing is
            // opened read-only, and the dialog is Qt's own, the same everywhere.
            QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
            QVERIFY(dialog->defaultSuffix().isEmpty());
            QVERIFY(!dialog->testOption(QFileDialog::ReadOnly));
            QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
            QVERIFY(dialog->isSizeGripEnabled());
        }
        // Saving over an existing file must ask first, although the dialog accepts any typed name.
        QVERIFY(!save->testOption(QFileDialog::DontConfirmOverwrite));
        // Each button opens its own dialog.
        Click("InputFileBtn");
        // No answers are queued, so both clicks count as cancelled and only the record of what was
        // asked matters.
        Click("OutputFileBtn");
        QCOMPARE(dialogs_->asked, (QStringList{"OpenDialog", "SaveDialog"}));
    }

    void goEnablingAcrossPicksAndCancels_data() {
        // Steps: "in"/"out" confirm a pick, "in-"/"out-" cancel it; after each
        // step the expected state of "Go!" (1 enabled).
        QTest::addColumn<QStringList>("steps");
        // One character for each step, in the same order; the two must have equal length, since
        // the test indexes `enabled` by step.
        QTest::addColumn<QString>("enabled");
        QTest::newRow("both cancelled at start") << QStringList{"in-", "out-"} << "00";
        QTest::newRow("input then output") << QStringList{"in", "out"} << "01";
        QTest::newRow("output then input, later cancels")
            << QStringList{"out", "in", "in-", "out-"} << "0111";
        QTest::newRow("output, input cancelled") << QStringList{"out", "in-"} << "00";
        QTest::newRow("input, output cancelled, then output")
            << QStringList{"in", "out-", "out"} << "001";
    }
    void goEnablingAcrossPicksAndCancels() {
        QFETCH(QStringList, steps);
        QFETCH(QString, enabled);
        const QString input = PlainFile();
        const QString output = Path(folder_->File("out.exe"));
        for (int i = 0; i < steps.size(); ++i) {
            const QString& step = steps[i];
            if (!step.endsWith('-')) dialogs_->answers.push_back(step == "in" ? input : output);
            Click(step.startsWith("in") ? "InputFileBtn" : "OutputFileBtn");
            // Each confirmed step must use up its answer at once. One left over would be taken by
            // the next click and shift all later steps.
            QVERIFY(dialogs_->answers.empty());
            QCOMPARE(Button("GoBtn")->isEnabled(), enabled[i] == u'1');
        }
        QVERIFY(dialogs_->boxes.empty());
        // The output pick never touches the log, and a cancelled input pick
        // leaves it as it was.
        QCOMPARE(LogLines(), steps.contains("in") ? QStringList{"Not a PE File"} : QStringList{});
    }

    void inputPickListsTheHeadersOfARealExecutable() {
        const QString sample = SampleExe();
        if (sample.isEmpty()) QSKIP("built without the sample program");
        // One readable number and one text that is none: the pick has to replace both without
        // looking at them.
        Edit("StartEdit")->setText("12");
        Edit("LengthEdit")->setText("junk");
        PickInput(sample);
        QVERIFY(dialogs_->boxes.empty());
        QCOMPARE(Edit("InputFileNameEdit")->text(), sample);
        QCOMPARE(form_->InputFileName, sample.toStdString());

        // The log lists what tarvix-cli --headers lists: the file header lines,
        // then the optional header lines.
        QProcess cli;
        cli.start(QStringLiteral(TARVIX_CLI), {"--headers", sample});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0);
        QStringList expected = QString::fromLocal8Bit(cli.readAllStandardOutput()).split(u'\n');
        expected.removeLast();  // after the last line break
        QCOMPARE(LogLines(), expected);
        QCOMPARE(LogLines().first(), QString("Machine\tIntel 80386"));
        // 10B marks a 32-bit PE optional header, so this line shows that the listing goes on
        // beyond the file header.
        QVERIFY(LogLines().contains("Magic\t000000000000010B"));

        // The fields are replaced: the file offset of the code (the sample's
        // code section starts right after its headers, at $400) and SizeOfCode
        // as the header lists it.
        QCOMPARE(Edit("StartEdit")->text(), QString("$00000400"));
        // `value(0)` gives an empty string when no line matches, so a missing header line fails
        // the comparison instead of reading past the list.
        const QString size_line = LogLines().filter(QRegularExpression("^Size of Code\t")).value(0);
        QCOMPARE("$" + size_line.right(8), Edit("LengthEdit")->text());
        QVERIFY(Edit("StartEdit")->text() != "$00000000");
    }

    void nonPeInputListsNotAPeFile() {
        Edit("StartEdit")->setText("123");
        PickInput(PlainFile());
        QCOMPARE(LogLines(), QStringList{"Not a PE File"});
        // A file with no headers offers no range, so both fields go to zero and the 123 typed
        // before is lost.
        QCOMPARE(Edit("StartEdit")->text(), QString("$00000000"));
        QCOMPARE(Edit("LengthEdit")->text(), QString("$00000000"));
        QVERIFY(dialogs_->boxes.empty());
    }

    void missingInputGoesToTheGeneralErrorReport() {
        // Reaches a complete state first, with "Go!" on, a line in the log and numbers typed by
        // hand. The checks after the failing pick can then separate what it changes (path and log)
        // from what it leaves (numbers and button).
        PickOutput(Path(folder_->File("out.exe")));
        PickInput(PlainFile());
        QVERIFY(Button("GoBtn")->isEnabled());
        Edit("StartEdit")->setText("123");
        Edit("LengthEdit")->setText("456");

        const QString missing = Path(folder_->File("missing.exe"));
        PickInput(missing);
        QCOMPARE(dialogs_->boxes.size(), size_t{1});
        QCOMPARE(dialogs_->boxes[0].title, QString("Tarvix"));
        QCOMPARE(dialogs_->boxes[0].text, "Cannot open file " + missing + ".");
        // The log was emptied before the file was opened: "Not a PE File" from the earlier pick is
        // already gone behind the box.
        QCOMPARE(dialogs_->boxes[0].log_behind, QString());
        QCOMPARE(LogLines(), QStringList{});
        QCOMPARE(Edit("InputFileNameEdit")->text(), missing);
        QCOMPARE(form_->InputFileName, missing.toStdString());
        QCOMPARE(Edit("StartEdit")->text(), QString("123"));
        QCOMPARE(Edit("LengthEdit")->text(), QString("456"));
        QVERIFY(Button("GoBtn")->isEnabled());
        // The window goes on: the next pick works.
        PickInput(PlainFile());
        QCOMPARE(LogLines(), QStringList{"Not a PE File"});
    }

    void missingFirstInputLeavesGoDisabled() {
        PickOutput(Path(folder_->File("out.exe")));
        PickInput(Path(folder_->File("missing.exe")));
        QCOMPARE(dialogs_->boxes.size(), size_t{1});
        // The failure ends the handler before "Go!" is updated.
        QVERIFY(!Button("GoBtn")->isEnabled());
    }

    // A full stop is added only after a character that sorts after '.': '!', '-' and '.' itself
    // get none, while '/', digits and letters do. The empty text has no last character and stays
    // empty.
    void generalErrorReportText_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Stream read error"
                                << "Stream read error.";
        QTest::newRow("full stop") << "Done."
                                   << "Done.";
        QTest::newRow("exclamation mark sorts before") << "Cannot save x!"
                                                       << "Cannot save x!";
        QTest::newRow("hyphen sorts before") << "a-"
                                             << "a-";
        QTest::newRow("slash sorts after") << "a/"
                                           << "a/.";
        QTest::newRow("digit") << "error 5"
                               << "error 5.";
        QTest::newRow("empty") << ""
                               << "";
    }
    void generalErrorReportText() {
        QFETCH(QString, failure);
        QFETCH(QString, shown);
        QCOMPARE(tarvix::app::GeneralErrorReportText(failure), shown);
    }

    void goOnTheSampleWritesWhatTheCliWrites() {
        const QString sample = SampleExe();
        if (sample.isEmpty()) QSKIP("built without the sample program");
        const QString output = Path(folder_->File("window.exe"));
        PickInput(sample);
        PickOutput(output);
        // Runs with the range that the input pick put into the fields; nothing is typed in
        // between.
        Click("GoBtn");
        QVERIFY(dialogs_->boxes.empty());

        const QString cli_output = Path(folder_->File("cli.exe"));
        QProcess cli;
        // The command line gets the fields' text unchanged, `$` included. QProcess passes
        // arguments without a shell, so no quoting is needed.
        cli.start(QStringLiteral(TARVIX_CLI), {"--start", Edit("StartEdit")->text(), "--length",
                                               Edit("LengthEdit")->text(), sample, cli_output});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0);
        QStringList cli_log = QString::fromLocal8Bit(cli.readAllStandardOutput()).split(u'\n');
        cli_log.removeLast();
        // The output path is the only difference expected between the two logs.
        cli_log.replaceInStrings("Writing output file: " + cli_output,
                                 "Writing output file: " + output);
        QCOMPARE(LogLines(), cli_log);
        // The run starts a new log: the header listing of the pick no longer stands above this
        // line.
        QCOMPARE(LogLines().first(), "Reading input file: " + sample);
        QCOMPARE(LogLines().last(), QString("Done."));
        // Guards against a pass on a range without any FWAIT, where both logs would agree but
        // prove little.
        QVERIFY(LogLines().filter(QRegularExpression("^Found ")).size() > 0);

        const Bytes written = ReadBytes(output.toStdString());
        QCOMPARE(written, ReadBytes(cli_output.toStdString()));
        QVERIFY(written != ReadBytes(sample.toStdString()));
    }

    void numberFieldsReadAsIntegers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << "4096" << 4096;
        QTest::newRow("dollar hex") << "$1000" << 4096;
        QTest::newRow("dollar hex, leading zeros") << "$00001000" << 4096;
        QTest::newRow("leading blank") << " $1000" << 4096;
        QTest::newRow("0x hex") << "0x1000" << 4096;
        QTest::newRow("x hex") << "x1000" << 4096;
        QTest::newRow("plus sign") << "+4096" << 4096;
        // Hex digits are taken as 32 bits, so eight F digits read as -1. The decimal 2147483648,
        // one above the largest signed value, is refused and gives 0.
        QTest::newRow("all ones is -1") << "$FFFFFFFF" << -1;
        QTest::newRow("smallest") << "-2147483648" << int{INT32_MIN};
        QTest::newRow("trailing blank") << "$1000 " << 0;
        QTest::newRow("blank after sign") << "- 5" << 0;
        QTest::newRow("sign before prefix") << "-$10" << 0;
        QTest::newRow("prefix alone") << "$" << 0;
        QTest::newRow("0x alone") << "0x" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("trailing letter") << "12a" << 0;
        QTest::newRow("nine hex digits") << "$100000000" << 0;
        QTest::newRow("decimal too large") << "2147483648" << 0;
    }
    void numberFieldsReadAsIntegers() {
        QFETCH(QString, text);
        QFETCH(int, value);
        // The file has ten bytes, so many of these offsets lie outside it, some of them negative.
        // The run must still finish with no box, as the last two checks demand.
        PickInput(PlainFile());
        PickOutput(Path(folder_->File("out.exe")));
        // Each field alone: the other one holds a number that reads.
        Edit("StartEdit")->setText(text);
        Edit("LengthEdit")->setText("7");
        Click("GoBtn");
        QCOMPARE(form_->StartOffset, value);
        QCOMPARE(form_->ScanLength, 7);
        // A different number than the 7 used above, so a value left over from the first run cannot
        // pass for a fresh one.
        Edit("StartEdit")->setText("3");
        Edit("LengthEdit")->setText(text);
        Click("GoBtn");
        QCOMPARE(form_->StartOffset, 3);
        QCOMPARE(form_->ScanLength, value);
        // A text that does not read is no error.
        QVERIFY(dialogs_->boxes.empty());
        QCOMPARE(LogLines().last(), QString("Done."));
    }

    void failedSaveShowsTheErrorBoxAndTheRunEnds() {
        // The folder does not exist, so the run gets as far as writing and fails only there.
        const QString output = Path(folder_->File("no-such-folder/out.exe"));
        PickInput(PlainFile());
        PickOutput(output);
        Click("GoBtn");
        QCOMPARE(dialogs_->boxes.size(), size_t{1});
        QCOMPARE(dialogs_->boxes[0].title, QString("Error"));
        QCOMPARE(dialogs_->boxes[0].text, "Cannot save " + output + "!");
        // Behind the box the log already shows the run up to the save.
        QVERIFY(dialogs_->boxes[0].log_behind.endsWith("\nWriting output file: " + output));
        // Unlike the box, which was shown in the middle of the run, this is the log after it:
        // "Done." is added even though the save failed.
        QCOMPARE(LogLines().last(), QString("Done."));
        QCOMPARE(LogLines().at(LogLines().size() - 2), "Writing output file: " + output);
    }

    void failedLoadShowsTheErrorBoxWithTheLogBehindIt() {
        const QString input = PlainFile();
        PickInput(input);
        PickOutput(Path(folder_->File("out.exe")));
        // The file goes away between the pick and the run. The pick still succeeds and shows no
        // box, so the single box below comes from the run's own load.
        QVERIFY(QFile::remove(input));
        Click("GoBtn");
        QCOMPARE(dialogs_->boxes.size(), size_t{1});
        QCOMPARE(dialogs_->boxes[0].title, QString("Error"));
        QCOMPARE(dialogs_->boxes[0].text, "Cannot load " + input + "!");
        // Nothing follows the first line at this point, so the box comes up before any scanning is
        // logged.
        QCOMPARE(dialogs_->boxes[0].log_behind, "Reading input file: " + input);
        QVERIFY(!QFile::exists(Path(folder_->File("out.exe"))));
    }

    void aRunWithManyRemovalsShowsEveryLine() {
        // FLD ST(0),ST(0) followed by FWAIT, 100,000 times: one "Found" line each.
        constexpr int kCount = 100000;
        Bytes image{0x90};
        // Groups of three bytes after one leading byte, 300,001 bytes in all; the first pair
        // starts at offset 1, the next at 4.
        for (int i = 0; i < kCount; ++i) image.insert(image.end(), {0xD9, 0xC0, 0x9B});
        const std::string input = folder_->File("many.exe");
        WriteBytes(input, image);
        PickInput(Path(input));
        PickOutput(Path(folder_->File("out.exe")));
        Edit("StartEdit")->setText("0");
        // All 100,000 pairs are expected although the length is 0, so 0 here stands for no limit
        // and not for an empty range.
        Edit("LengthEdit")->setText("0");
        Click("GoBtn");
        QVERIFY(dialogs_->boxes.empty());
        const QStringList lines = LogLines();
        // One line for reading, one for each pair, then "Removed", "Writing" and "Done.": 1 +
        // 100000 + 3. The line after the pairs therefore has index kCount + 1.
        QCOMPARE(lines.size(), kCount + 4);
        QCOMPARE(lines.filter(QRegularExpression("^Found FLD ST\\(0\\),ST\\(0\\)$")).size(),
                 kCount);
        QCOMPARE(lines.at(kCount + 1), QString("Removed 100000 FWAITs."));
        QCOMPARE(lines.last(), QString("Done."));
    }

    void commandLineFileIsPickedAsTheInput() {
        const QString sample = SampleExe();
        if (sample.isEmpty()) QSKIP("built without the sample program");
        const QStringList headers = CliLines({"--headers", sample});
        // CliLines returns an empty list on failure, which would otherwise be compared with the
        // log as if it were the listing.
        QVERIFY(!headers.isEmpty());
        form_->PickInputFile(sample);
        QVERIFY(dialogs_->boxes.empty());
        QVERIFY(dialogs_->asked.isEmpty());
        QCOMPARE(LogLines(), headers);
        QCOMPARE(Edit("InputFileNameEdit")->text(), sample);
        QCOMPARE(Edit("StartEdit")->text(), QString("$00000400"));
        // A file given this way supplies the input only; the output still has to be picked before
        // "Go!" comes on.
        QVERIFY(!Button("GoBtn")->isEnabled());
        PickOutput(Path(folder_->File("out.exe")));
        QVERIFY(Button("GoBtn")->isEnabled());
    }

    void commandLinePathIsMadeFull() {
        const QString input = PlainFile();
        const QString previous = QDir::currentPath();
        QDir::setCurrent(Path(folder_->Path().string()));
        form_->PickInputFile("plain.exe");
        // The current folder belongs to the whole process. It is put back before the checks,
        // because a failing QCOMPARE returns at once and would leave later tests in a folder that
        // is about to be deleted.
        QDir::setCurrent(previous);
        QCOMPARE(Edit("InputFileNameEdit")->text(), input);
        QCOMPARE(form_->InputFileName, input.toStdString());
        QCOMPARE(LogLines(), QStringList{"Not a PE File"});
    }

    void commandLineFileThatCannotBeReadGivesTheDialogsError() {
        const QString missing = Path(folder_->File("missing.exe"));
        form_->PickInputFile(missing);
        QCOMPARE(dialogs_->boxes.size(), size_t{1});
        QCOMPARE(dialogs_->boxes[0].title, QString("Tarvix"));
        QCOMPARE(dialogs_->boxes[0].text, "Cannot open file " + missing + ".");
        QCOMPARE(LogLines(), QStringList{});
        QCOMPARE(Edit("InputFileNameEdit")->text(), missing);
        // The field still has its start value and not $00000000: the pick ended before it came to
        // the range.
        QCOMPARE(Edit("StartEdit")->text(), QString("0"));
        QVERIFY(!Button("GoBtn")->isEnabled());
    }

    void programAnswersHelpAndVersionWithoutADisplay_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("starts");
        QTest::newRow("--version") << "--version"
                                   << "Tarvix " + QString(TARVIX_VERSION) + "\n";
        QTest::newRow("--help") << "--help"
                                << "Usage: ";
        QTest::newRow("-h") << "-h"
                            << "Usage: ";
    }
    void programAnswersHelpAndVersionWithoutADisplay() {
        QFETCH(QString, option);
        QFETCH(QString, starts);
        QProcess tarvix;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without these variables a program that opens a window first would fail here.
        // QT_QPA_PLATFORM is removed too, since the offscreen platform of this test run would
        // otherwise be inherited and hide that.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(name);
        tarvix.setProcessEnvironment(environment);
        tarvix.start(QStringLiteral(TARVIX_APP), {option});
        QVERIFY(tarvix.waitForFinished(30000));
        // Tells a crash from a normal end; the exit code alone has no meaning after a crash.
        QCOMPARE(tarvix.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tarvix.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(tarvix.readAllStandardOutput());
        QVERIFY2(out.startsWith(starts), qPrintable(out));
        if (option != "--version") QVERIFY(out.contains("[FILE]"));
    }

    // Only the output field takes a drop as the output; everywhere else a single local file
    // becomes the input. Anything other than exactly one local file is refused, whatever the
    // target.
    void dropsPickAFileOrAreRefused_data() {
        // Where it is dropped, what is dropped, and what it becomes.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("becomes");
        QTest::newRow("file on the input field") << "InputFileNameEdit"
                                                 << "file"
                                                 << "input";
        QTest::newRow("file on the output field") << "OutputFileNameEdit"
                                                  << "file"
                                                  << "output";
        QTest::newRow("file on the window") << "MainForm"
                                            << "file"
                                            << "input";
        QTest::newRow("file on the log") << "MemoLog"
                                         << "file"
                                         << "input";
        QTest::newRow("file on a number field") << "StartEdit"
                                                << "file"
                                                << "input";
        QTest::newRow("file on a label") << "Label2"
                                         << "file"
                                         << "input";
        QTest::newRow("file on a button") << "GoBtn"
                                          << "file"
                                          << "input";
        QTest::newRow("two files on the window") << "MainForm"
                                                 << "two files"
                                                 << "refused";
        QTest::newRow("two files on the output") << "OutputFileNameEdit"
                                                 << "two files"
                                                 << "refused";
        QTest::newRow("folder on the input field") << "InputFileNameEdit"
                                                   << "folder"
                                                   << "refused";
        QTest::newRow("folder on the output field") << "OutputFileNameEdit"
                                                    << "folder"
                                                    << "refused";
        QTest::newRow("text on the window") << "MainForm"
                                            << "text"
                                            << "refused";
        QTest::newRow("text on a number field") << "StartEdit"
                                                << "text"
                                                << "refused";
        QTest::newRow("text on the log") << "MemoLog"
                                         << "text"
                                         << "refused";
        QTest::newRow("remote address") << "InputFileNameEdit"
                                        << "remote"
                                        << "refused";
    }
    void dropsPickAFileOrAreRefused() {
        QFETCH(QString, target);
        QFETCH(QString, payload);
        QFETCH(QString, becomes);
        const QString file = PlainFile();
        QMimeData data;
        if (payload == "file") data.setUrls({QUrl::fromLocalFile(file)});
        // Both entries name the same file, so the refusal depends on the number of entries and not
        // on whether they differ.
        if (payload == "two files")
            data.setUrls({QUrl::fromLocalFile(file), QUrl::fromLocalFile(PlainFile())});
        if (payload == "folder") data.setUrls({QUrl::fromLocalFile(folder_->Path().c_str())});
        // The text is the path of an existing file, yet it must be refused: only file entries
        // count, not text that looks like a path.
        if (payload == "text") data.setText(file);
        if (payload == "remote") data.setUrls({QUrl("https://tarvix.invalid/x.exe")});

        // findChild searches below the form and never returns the form itself, so the window needs
        // its own case.
        QWidget* widget = target == "MainForm" ? form_.get() : form_->findChild<QWidget*>(target);
        QVERIFY(widget);
        // The log shows its text in its viewport, where the pointer is.
        if (auto* log = qobject_cast<QPlainTextEdit*>(widget)) widget = log->viewport();
        // A marker in the log: a refused drop or an output must leave it, and an input must
        // replace it.
        Log()->setPlainText("before");
        const bool taken = DropOn(widget, data);
        QCOMPARE(taken, becomes != "refused");
        QVERIFY(dialogs_->asked.isEmpty());
        QVERIFY(dialogs_->boxes.empty());
        QCOMPARE(Edit("InputFileNameEdit")->text(), becomes == "input" ? file : QString());
        QCOMPARE(Edit("OutputFileNameEdit")->text(), becomes == "output" ? file : QString());
        QCOMPARE(form_->InputFileName, becomes == "input" ? file.toStdString() : "");
        QCOMPARE(form_->OutputFileName, becomes == "output" ? file.toStdString() : "");
        // An input is listed; anything else leaves the log and the fields alone.
        QCOMPARE(LogLines(),
                 becomes == "input" ? QStringList{"Not a PE File"} : QStringList{"before"});
        QCOMPARE(Edit("StartEdit")->text(), becomes == "input" ? "$00000000" : "0");
        // Holds for every row, since a single drop sets at most one of the two paths.
        QVERIFY(!Button("GoBtn")->isEnabled());
    }

    void droppedInputAndOutputEnableGo() {
        const QString output = Path(folder_->File("out.exe"));
        QMimeData input_data;
        input_data.setUrls({QUrl::fromLocalFile(PlainFile())});
        QMimeData output_data;
        // This file does not exist yet, and an output may be new; the run at the end creates it.
        output_data.setUrls({QUrl::fromLocalFile(output)});
        QVERIFY(DropOn(Edit("OutputFileNameEdit"), output_data));
        QVERIFY(!Button("GoBtn")->isEnabled());
        QVERIFY(DropOn(Log()->viewport(), input_data));
        QVERIFY(Button("GoBtn")->isEnabled());
        Click("GoBtn");
        QVERIFY(dialogs_->boxes.empty());
        QVERIFY(QFile::exists(output));
    }

    void headerValuesStartInOneColumn() {
        const QString sample = SampleExe();
        if (sample.isEmpty()) QSKIP("built without the sample program");
        PickInput(sample);
        QCOMPARE(LogLines(), CliLines({"--headers", sample}));
        // Where the view lays out the first character after each TAB, and the
        // widths of the labels in the log's font.
        const QFontMetricsF metrics(Log()->font());
        QTextDocument* document = Log()->document();
        std::set<qreal> value_columns;
        qreal widest_label = 0;
        // Larger than any label can be, so the first label always replaces it.
        qreal narrowest_label = 1e9;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            const qsizetype tab = block.text().indexOf(u'\t');
            // Every line must have a label before its TAB; a line without one has no value column
            // to measure.
            QVERIFY2(tab > 0, qPrintable(block.text()));
            document->documentLayout()->blockBoundingRect(block);  // lays the block out
            // A long line may wrap, so the position is taken from the laid-out line that really
            // holds the first character of the value.
            const QTextLine line = block.layout()->lineForTextPosition(int(tab) + 1);
            QVERIFY(line.isValid());
            // The set keeps each distinct position once. Even a difference of a fraction of a
            // pixel adds a second entry and fails the size check.
            value_columns.insert(line.cursorToX(int(tab) + 1));
            const qreal label = metrics.horizontalAdvance(block.text().left(tab));
            widest_label = std::max(widest_label, label);
            narrowest_label = std::min(narrowest_label, label);
        }
        QCOMPARE(value_columns.size(), size_t{1});
        // The common column lies to the right of the widest label, so no label runs into its
        // value.
        QVERIFY(*value_columns.begin() > widest_label);
        // The labels differ enough that tab stops of a fixed width would not
        // line them up.
        QVERIFY(widest_label > 2 * narrowest_label);
    }

    void eachDialogRemembersItsLastFolder() {
        const QDir root(Path(folder_->Path().string()));
        QVERIFY(root.mkdir("in") && root.mkdir("out"));
        const QString input = root.filePath("in/plain.exe");
        // One byte is enough: the file only has to be readable for the pick to succeed, and it
        // need not be a PE file.
        WriteBytes(input.toStdString(), Bytes{'M'});
        PickInput(input);
        // Neither this file nor any other is written there; picking the path is enough for its
        // folder to be remembered.
        PickOutput(root.filePath("out/result.exe"));
        // Settings live where the test put them, not in the user's home.
        const QSettings settings(TMainForm::kSettingsOrganization, TMainForm::kSettingsApplication);
        // Checks the redirection made in main. Without it the test would change the settings of
        // whoever runs it.
        QVERIFY2(settings.fileName().startsWith(QDir::tempPath()), qPrintable(settings.fileName()));

        // The next start opens each dialog in its own last folder.
        form_.reset();
        form_ = std::make_unique<TMainForm>(*dialogs_);
        auto* open = form_->findChild<QFileDialog*>("OpenDialog");
        auto* save = form_->findChild<QFileDialog*>("SaveDialog");
        QCOMPARE(open->directory().absolutePath(), root.filePath("in"));
        QCOMPARE(save->directory().absolutePath(), root.filePath("out"));
        // A cancelled dialog keeps the folder; a folder that is gone is not used.
        Click("InputFileBtn");
        form_.reset();
        // Deletes the remembered input folder while no window exists; the next window has to fall
        // back for that dialog and still keep the output folder.
        QVERIFY(QDir(root.filePath("in")).removeRecursively());
        form_ = std::make_unique<TMainForm>(*dialogs_);
        QVERIFY(form_->findChild<QFileDialog*>("OpenDialog")->directory().absolutePath() !=
                root.filePath("in"));
        QCOMPARE(form_->findChild<QFileDialog*>("SaveDialog")->directory().absolutePath(),
                 root.filePath("out"));
    }

    void headersAreListedWhateverTheExportDirectoryHolds() {
        const std::string path = folder_->File("broken-exports.exe");
        // The headers themselves are sound; only the export counts point far beyond the end of the
        // file.
        WriteBytes(path, ExportsPastTheEnd(0x00FFFFFF));
        // The full reader fails on this file; the listing does not need it.
        QVERIFY_THROWS_EXCEPTION(std::exception, tarvix::pe::TPEFileInfo(path, tarvix::pe::nfHex));
        Edit("StartEdit")->setText("12");
        PickInput(Path(path));
        QVERIFY(dialogs_->boxes.empty());
        // The command line lists the same file by its headers, so both programs must get past the
        // broken exports in the same way.
        QCOMPARE(LogLines(), CliLines({"--headers", Path(path)}));
        QCOMPARE(LogLines().first(), QString("Machine\tIntel 80386"));
        // BaseOfCode 0 lies in the headers: the code starts at file offset 0.
        QCOMPARE(Edit("StartEdit")->text(), QString("$00000000"));
    }

    void pickingAHugeExportTableTakesMemoryForTheHeadersOnly() {
        // The window's pick in a child process of its own (the tool that draws
        // the README's picture picks its input as the window does), once on a
        // small file and once on a 64 MiB file whose export table fills it.
        constexpr std::uint32_t kSize = 64 << 20;
        const std::string huge = folder_->File("huge-exports.exe");
        WriteBytes(huge, HugeExportTable(kSize));
        const std::string small = folder_->File("small.exe");
        // A count of 1 matches the tables, so this file is well formed and gives the baseline.
        WriteBytes(small, ExportsPastTheEnd(1));
        const QString shot = Path(folder_->File("shot.png"));
        const long small_peak = PeakResidentSize(TARVIX_WINDOW_SHOT, {Path(small), shot});
        const long huge_peak = PeakResidentSize(TARVIX_WINDOW_SHOT, {Path(huge), shot});
        // A run that failed returns -1. Without this check two failures would satisfy both bounds.
        QVERIFY(small_peak > 0 && huge_peak > 0);
        qInfo("peak resident size: %ld KiB for the small file, %ld KiB for the 64 MiB one",
              small_peak / 1024, huge_peak / 1024);
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer's shadow memory alone is larger than the bound.
        QVERIFY(huge_peak <= 2L * kSize + (64L << 20));
#endif
        // Reading the exports would hold more than the file's size.
        QVERIFY(huge_peak - small_peak < kSize / 4);
    }

    void exitClosesTheWindow() {
        QVERIFY(form_->isVisible());
        Click("ExitBtn");
        QVERIFY(!form_->isVisible());
    }

    void buttonPicturesAreTwoStateStrips_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("picture");
        // The enum value travels through the table as an int and is cast back in the test, so the
        // enum type need not be registered with Qt.
        QTest::newRow("InputFileBtn") << "InputFileBtn" << int(ButtonPicture::kInputFile);
        QTest::newRow("OutputFileBtn") << "OutputFileBtn" << int(ButtonPicture::kOutputFile);
        QTest::newRow("GoBtn") << "GoBtn" << int(ButtonPicture::kGo);
        QTest::newRow("ExitBtn") << "ExitBtn" << int(ButtonPicture::kExit);
    }
    void buttonPicturesAreTwoStateStrips() {
        QFETCH(QString, button);
        QFETCH(int, picture);
        // After the conversion each pixel is fully opaque, so it can be compared directly with
        // qRgb values and, further down, with the opaque pixels of the icon.
        const QImage strip = tarvix::app::ButtonPictureStrip(static_cast<ButtonPicture>(picture))
                                 .convertToFormat(QImage::Format_RGB32);
        QCOMPARE(strip.size(), QSize(32, 16));
        const QRgb olive = qRgb(128, 128, 0);
        // The bottom left pixel carries the transparent colour, olive, which the icon check below
        // treats as see-through.
        QCOMPARE(strip.pixel(0, 15), olive);
        std::set<QRgb> colours;
        std::set<QRgb> disabled_colours;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                (x < 16 ? colours : disabled_colours).insert(strip.pixel(x, y));
        std::set<QRgb> all_colours = colours;
        all_colours.insert(disabled_colours.begin(), disabled_colours.end());
        // Both halves together stay within 16 colours, the number a 4-bit palette can hold.
        QVERIFY(all_colours.size() <= 16);
        QVERIFY(colours.size() > 2);
        // The disabled state is greyed: gray, its white emboss, transparency.
        QVERIFY(disabled_colours <=
                (std::set<QRgb>{olive, qRgb(128, 128, 128), qRgb(255, 255, 255)}));

        // The button shows the left half normally and the right half when
        // disabled, olive transparent in both.
        const QIcon icon = Button(qPrintable(button))->icon();
        // `left` is the column where the mode's half begins: 0 for the normal picture, 16 for the
        // disabled one.
        for (const auto& [mode, left] : {std::pair{QIcon::Normal, 0}, {QIcon::Disabled, 16}}) {
            // A device pixel ratio of 1.0 gives 16 by 16 pixels on any screen scale, so pixels can
            // be compared one to one.
            const QImage shown = icon.pixmap(QSize(16, 16), 1.0, mode)
                                     .toImage()
                                     .convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(shown.size(), QSize(16, 16));
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const QRgb drawn = strip.pixel(left + x, y);
                    if (drawn == olive)
                        QCOMPARE(qAlpha(shown.pixel(x, y)), 0);
                    else
                        QCOMPARE(shown.pixel(x, y), drawn);
                }
        }
    }
};

// A main of its own is needed because the settings path has to be changed before the first window
// is built; setPath has no effect on QSettings objects that already exist.
int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvix"));
    // The dialogs' last folders go to a folder of the test's own.
    const TempFolder settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings.Path().string()));
    MainFormTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "main_form_test.moc"
