#include "main_form.h"

#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <exception>

#include "button_pictures.h"
#include "default_scan_range.h"
#include "integer_text.h"
#include "pe_file_info.h"
#include "texts.h"
#include "ui_main_form.h"

namespace tarvix::app {
namespace {

constexpr int kClientWidth = 417;
constexpr int kClientHeight = 335;
// The window's font where the system has it; otherwise the system's sans-serif
// at the same size.
constexpr const char* kFormFontFamily = "MS Sans Serif";

std::string LocalText(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

QString FromLocal(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// A label is as wide as its caption, as the table's widths are the captions'
// widths in the window's own font. A wider fallback font is narrowed for the
// label alone, so that the caption still ends a few pixels before its field.
void FitLabel(QLabel& label, const QWidget& field) {
    constexpr int kGapBeforeField = 4;
    const int room = field.x() - label.x() - kGapBeforeField;
    for (const int stretch : {QFont::SemiCondensed, QFont::Condensed}) {
        if (label.sizeHint().width() <= room) break;
        QFont narrower = label.font();
        narrower.setStretch(stretch);
        label.setFont(narrower);
    }
    label.resize(std::max(label.width(), label.sizeHint().width()), label.height());
}

std::int32_t FieldNumber(const QString& text) {
    return IntegerFromText(text.toStdString()).value_or(0);
}

// Any typed name is accepted, in the open dialog too: a missing input is
// reported by the reader when the handler lists its headers.
QFileDialog* MakeFileDialog(QWidget* parent, const char* name, const QString& filter,
                            QFileDialog::AcceptMode mode) {
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(name);
    // Qt's own dialog, the same on every desktop, so that a typed full path
    // and Enter always work.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(filter);
    // No extension is added to a typed name.
    dialog->setDefaultSuffix(QString());
    // Only the save dialog asks before replacing a file.
    dialog->setOption(QFileDialog::DontConfirmOverwrite, mode != QFileDialog::AcceptSave);
    return dialog;
}

// The one local file that a drag carries, or nothing: several files, a
// folder, a remote address or text are not taken.
std::optional<QString> DroppedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) return std::nullopt;
    const QUrl url = data->urls().front();
    if (!url.isLocalFile()) return std::nullopt;
    const QFileInfo file(url.toLocalFile());
    if (file.isDir()) return std::nullopt;
    return file.absoluteFilePath();
}

QString LastFolderKey(const QFileDialog& dialog) {
    return dialog.objectName() + QStringLiteral("/LastFolder");
}

}  // namespace

TMainForm::TMainForm(UserDialogs& dialogs, QWidget* parent)
    : QWidget(parent),
      TRunEngine(static_cast<RunReporter&>(*this)),
      ui_(std::make_unique<Ui::MainForm>()),
      dialogs_(dialogs) {
    ui_->setupUi(this);
    if (!QFontDatabase::hasFamily(kFormFontFamily)) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setStyleHint(QFont::SansSerif);
        font.setPointSize(8);
        setFont(font);
    }
    FitLabel(*ui_->Label1, *ui_->StartEdit);
    FitLabel(*ui_->Label2, *ui_->LengthEdit);
    // A fixed dialog frame: a close box, no minimise or maximise box.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);

    OpenDialog = MakeFileDialog(this, "OpenDialog", QStringLiteral("EXE files (*.exe *.EXE)"),
                                QFileDialog::AcceptOpen);
    SaveDialog = MakeFileDialog(this, "SaveDialog", QStringLiteral("Exe files (*.exe *.EXE)"),
                                QFileDialog::AcceptSave);
    const QSettings settings(kSettingsOrganization, kSettingsApplication);
    for (QFileDialog* dialog : {OpenDialog, SaveDialog}) {
        const QString folder = settings.value(LastFolderKey(*dialog)).toString();
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) dialog->setDirectory(folder);
    }

    // Every drop comes to the window itself, which knows the field under it;
    // the editable fields and the log take no dropped text of their own.
    setAcceptDrops(true);
    for (QWidget* child : findChildren<QWidget*>())
        if (child->window() == this) child->setAcceptDrops(false);

    ui_->InputFileBtn->setIcon(ButtonIcon(ButtonPicture::kInputFile));
    ui_->OutputFileBtn->setIcon(ButtonIcon(ButtonPicture::kOutputFile));
    ui_->GoBtn->setIcon(ButtonIcon(ButtonPicture::kGo));
    ui_->ExitBtn->setIcon(ButtonIcon(ButtonPicture::kExit));

    const auto connect_click = [this](QPushButton* button, void (TMainForm::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
    };
    connect_click(ui_->InputFileBtn, &TMainForm::InputFileBtnClick);
    connect_click(ui_->OutputFileBtn, &TMainForm::OutputFileBtnClick);
    connect_click(ui_->GoBtn, &TMainForm::GoBtnClick);
    connect_click(ui_->ExitBtn, &TMainForm::ExitBtnClick);

    ui_->InputFileBtn->setFocus();
}

TMainForm::~TMainForm() = default;

void TMainForm::CenterOnDesktop() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect desktop = screen->availableGeometry();
    move(desktop.x() + (desktop.width() - width()) / 2,
         desktop.y() + (desktop.height() - height()) / 2);
}

void TMainForm::InputFileBtnClick() {
    if (const auto chosen = ChooseFile(*OpenDialog)) UseInputFile(*chosen);
    UpdateGoBtn();
}

void TMainForm::OutputFileBtnClick() {
    if (const auto chosen = ChooseFile(*SaveDialog)) UseOutputFile(*chosen);
    UpdateGoBtn();
}

void TMainForm::PickInputFile(const QString& path) {
    RunHandler([this, &path] {
        UseInputFile(QFileInfo(path).absoluteFilePath());
        UpdateGoBtn();
    });
}

std::optional<QString> TMainForm::ChooseFile(QFileDialog& dialog) {
    auto chosen = dialogs_.ChooseFile(dialog);
    if (chosen) {
        QSettings settings(kSettingsOrganization, kSettingsApplication);
        settings.setValue(LastFolderKey(dialog), QFileInfo(*chosen).absolutePath());
    }
    return chosen;
}

void TMainForm::UseInputFile(const QString& path) {
    ClearLog();
    InputFileName = LocalText(path);
    ui_->InputFileNameEdit->setText(path);
    // The headers and the section table alone: the listing and the range
    // need nothing else, so a damaged or huge directory neither fails the
    // pick nor costs its time and memory. A reader that cannot be built
    // ends the handler here: the log stays empty, the fields and "Go!" stay
    // as they were.
    const pe::TPEFileInfo info(InputFileName, pe::nfHex, pe::TReadScope::kHeaders);
    QStringList lines;
    for (const auto& line : info.GetFileHeaderLines()) lines.append(FromLocal(line));
    for (const auto& line : info.GetOptionalHeaderLines()) lines.append(FromLocal(line));
    AlignHeaderValues(lines);
    pending_log_.append(lines);
    const pe::ScanRange range = pe::DefaultScanRange(info);
    ui_->StartEdit->setText(FromLocal(HexFieldText(range.start)));
    ui_->LengthEdit->setText(FromLocal(HexFieldText(range.length)));
}

void TMainForm::UseOutputFile(const QString& path) {
    OutputFileName = LocalText(path);
    ui_->OutputFileNameEdit->setText(path);
}

void TMainForm::AlignHeaderValues(const QStringList& lines) {
    // The first tab stop lies past the widest label, so every value starts
    // at it; the lines keep their TAB.
    const QFontMetricsF metrics(ui_->MemoLog->font());
    qreal widest = 0;
    for (const QString& line : lines) {
        const qsizetype tab = line.indexOf(u'\t');
        if (tab >= 0) widest = std::max(widest, metrics.horizontalAdvance(line.left(tab)));
    }
    if (widest > 0)
        ui_->MemoLog->setTabStopDistance(std::ceil(widest + metrics.horizontalAdvance(u' ') * 2));
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
    if (DroppedFile(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMainForm::dropEvent(QDropEvent* event) {
    const auto file = DroppedFile(event->mimeData());
    if (!file) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    const QWidget* target = childAt(event->position().toPoint());
    const bool on_output = target != nullptr && (target == ui_->OutputFileNameEdit ||
                                                 ui_->OutputFileNameEdit->isAncestorOf(target));
    // After the drop has ended: the drag's source is not kept waiting while
    // a failure shows its error box.
    QMetaObject::invokeMethod(
        this,
        [this, on_output, path = *file] {
            RunHandler([this, on_output, &path] {
                if (on_output)
                    UseOutputFile(path);
                else
                    UseInputFile(path);
                UpdateGoBtn();
            });
        },
        Qt::QueuedConnection);
}

void TMainForm::GoBtnClick() {
    // Each field alone: a bad start text does not spoil the length.
    StartOffset = FieldNumber(ui_->StartEdit->text());
    ScanLength = FieldNumber(ui_->LengthEdit->text());
    ProcessFile();
}

void TMainForm::ExitBtnClick() {
    close();
}

void TMainForm::UpdateGoBtn() {
    ui_->GoBtn->setEnabled(!InputFileName.empty() && !OutputFileName.empty());
}

void TMainForm::ClearLog() {
    pending_log_.clear();
    ui_->MemoLog->clear();
}

void TMainForm::AppendLogLine(const std::string& line) {
    pending_log_.append(FromLocal(line));
}

void TMainForm::FlushLog() {
    if (pending_log_.isEmpty()) return;
    ui_->MemoLog->appendPlainText(pending_log_.join(u'\n'));
    pending_log_.clear();
}

void TMainForm::ShowErrorBox(const std::string& message) {
    // The user reads the box against the log of the run so far.
    FlushLog();
    dialogs_.ShowError(this, FromLocal(std::string(texts::kErrorTitle)), FromLocal(message));
}

void TMainForm::RunHandler(const std::function<void()>& handler) {
    // Qt cannot carry an exception out of a slot, so it stops here.
    QString failure;
    try {
        handler();
    } catch (const std::exception& error) {
        failure = FromLocal(error.what());
    }
    FlushLog();
    if (!failure.isNull()) ShowGeneralErrorReport(dialogs_, this, failure);
}

}  // namespace tarvix::app
