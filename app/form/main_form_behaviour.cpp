#include "main_form_behaviour.h"

#include <exception>
#include <optional>

#include "default_scan_range.h"
#include "integer_text.h"
#include "pe_file_info.h"
#include "texts.h"

namespace tarvix::app {

using Field = MainFormView::Field;

MainFormBehaviour::MainFormBehaviour(MainFormView& view)
    : TRunEngine(static_cast<RunReporter&>(*this)), view_(view) {}

void MainFormBehaviour::InputFileBtnClick() {
    RunHandler([this] {
        if (const auto chosen = view_.ChooseFile(MainFormView::FileDialog::kOpen))
            UseInputFile(*chosen);
        UpdateGoBtn();
    });
}

void MainFormBehaviour::OutputFileBtnClick() {
    RunHandler([this] {
        if (const auto chosen = view_.ChooseFile(MainFormView::FileDialog::kSave))
            UseOutputFile(*chosen);
        UpdateGoBtn();
    });
}

void MainFormBehaviour::GoBtnClick() {
    RunHandler([this] {
        // Each field alone: a bad start text does not spoil the length.
        StartOffset = FieldNumber(view_.FieldText(Field::kStart));
        ScanLength = FieldNumber(view_.FieldText(Field::kLength));
        ProcessFile();
    });
}

void MainFormBehaviour::ExitBtnClick() {
    view_.CloseWindow();
}

void MainFormBehaviour::PickInputFile(const std::string& path) {
    RunHandler([this, &path] {
        UseInputFile(path);
        UpdateGoBtn();
    });
}

void MainFormBehaviour::PickOutputFile(const std::string& path) {
    RunHandler([this, &path] {
        UseOutputFile(path);
        UpdateGoBtn();
    });
}

void MainFormBehaviour::UseInputFile(const std::string& path) {
    ClearLog();
    InputFileName = path;
    view_.SetFieldText(Field::kInputFileName, path);
    // The headers and the section table alone: the listing and the range
    // need nothing else, so a damaged or huge directory neither fails the
    // pick nor costs its time and memory. A reader that cannot be built
    // ends the handler here: the log stays empty, the fields and "Go!" stay
    // as they were.
    const pe::TPEFileInfo info(InputFileName, pe::nfHex, pe::TReadScope::kHeaders);
    std::vector<std::string> lines = info.GetFileHeaderLines();
    const auto& optional_lines = info.GetOptionalHeaderLines();
    lines.insert(lines.end(), optional_lines.begin(), optional_lines.end());
    view_.LayOutHeaderValues(lines);
    pending_log_.insert(pending_log_.end(), lines.begin(), lines.end());
    const pe::ScanRange range = pe::DefaultScanRange(info);
    view_.SetFieldText(Field::kStart, HexFieldText(range.start));
    view_.SetFieldText(Field::kLength, HexFieldText(range.length));
}

void MainFormBehaviour::UseOutputFile(const std::string& path) {
    OutputFileName = path;
    view_.SetFieldText(Field::kOutputFileName, path);
}

void MainFormBehaviour::UpdateGoBtn() {
    view_.SetGoEnabled(!InputFileName.empty() && !OutputFileName.empty());
}

void MainFormBehaviour::ClearLog() {
    pending_log_.clear();
    view_.EmptyLog();
}

void MainFormBehaviour::AppendLogLine(const std::string& line) {
    pending_log_.push_back(line);
}

void MainFormBehaviour::FlushLog() {
    if (pending_log_.empty()) return;
    view_.AppendToLog(pending_log_);
    pending_log_.clear();
}

void MainFormBehaviour::ShowErrorBox(const std::string& message) {
    // The user reads the box against the log of the run so far.
    FlushLog();
    view_.ShowMessageBox(std::string(texts::kErrorTitle), message);
}

void MainFormBehaviour::RunHandler(const std::function<void()>& handler) {
    // No toolkit carries an exception out of its event handling, so it
    // stops here.
    std::optional<std::string> failure;
    try {
        handler();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    FlushLog();
    if (failure)
        view_.ShowMessageBox(std::string(kApplicationTitle), GeneralErrorReportText(*failure));
}

std::string GeneralErrorReportText(std::string_view failure_text) {
    std::string text(failure_text);
    // Compared as unsigned bytes: a non-ASCII last character sorts after ".".
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
}

std::int32_t FieldNumber(std::string_view text) {
    return IntegerFromText(text).value_or(0);
}

}  // namespace tarvix::app
