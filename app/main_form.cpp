#include "main_form.h"

#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "button_pictures.h"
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
      MainFormBehaviour(static_cast<MainFormView&>(*this)),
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

    const auto connect_click = [this](QPushButton* button, void (MainFormBehaviour::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    connect_click(ui_->InputFileBtn, &MainFormBehaviour::InputFileBtnClick);
    connect_click(ui_->OutputFileBtn, &MainFormBehaviour::OutputFileBtnClick);
    connect_click(ui_->GoBtn, &MainFormBehaviour::GoBtnClick);
    connect_click(ui_->ExitBtn, &MainFormBehaviour::ExitBtnClick);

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

void TMainForm::PickInputFile(const QString& path) {
    MainFormBehaviour::PickInputFile(LocalText(QFileInfo(path).absoluteFilePath()));
}

std::optional<std::string> TMainForm::ChooseFile(FileDialog which) {
    QFileDialog& dialog = which == FileDialog::kOpen ? *OpenDialog : *SaveDialog;
    const auto chosen = dialogs_.ChooseFile(dialog);
    if (!chosen) return std::nullopt;
    QSettings settings(kSettingsOrganization, kSettingsApplication);
    settings.setValue(LastFolderKey(dialog), QFileInfo(*chosen).absolutePath());
    return LocalText(*chosen);
}

QLineEdit* TMainForm::FieldEdit(Field field) const {
    switch (field) {
        case Field::kInputFileName:
            return ui_->InputFileNameEdit;
        case Field::kOutputFileName:
            return ui_->OutputFileNameEdit;
        case Field::kStart:
            return ui_->StartEdit;
        case Field::kLength:
            return ui_->LengthEdit;
    }
    return ui_->StartEdit;
}

std::string TMainForm::FieldText(Field field) const {
    return LocalText(FieldEdit(field)->text());
}

void TMainForm::SetFieldText(Field field, const std::string& text) {
    FieldEdit(field)->setText(FromLocal(text));
}

void TMainForm::SetGoEnabled(bool enabled) {
    ui_->GoBtn->setEnabled(enabled);
}

void TMainForm::LayOutHeaderValues(const std::vector<std::string>& lines) {
    // The first tab stop lies past the widest label, so every value starts
    // at it; the lines keep their TAB.
    const QFontMetricsF metrics(ui_->MemoLog->font());
    qreal widest = 0;
    for (const std::string& line : lines) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            widest = std::max(widest, metrics.horizontalAdvance(FromLocal(line.substr(0, tab))));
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
        [this, on_output, path = LocalText(*file)] {
            if (on_output)
                PickOutputFile(path);
            else
                MainFormBehaviour::PickInputFile(path);
        },
        Qt::QueuedConnection);
}

void TMainForm::CloseWindow() {
    close();
}

void TMainForm::EmptyLog() {
    ui_->MemoLog->clear();
}

void TMainForm::AppendToLog(const std::vector<std::string>& lines) {
    QStringList text;
    text.reserve(static_cast<qsizetype>(lines.size()));
    for (const std::string& line : lines) text.append(FromLocal(line));
    ui_->MemoLog->appendPlainText(text.join(u'\n'));
}

void TMainForm::ShowMessageBox(const std::string& title, const std::string& text) {
    dialogs_.ShowError(this, FromLocal(title), FromLocal(text));
}

}  // namespace tarvix::app
