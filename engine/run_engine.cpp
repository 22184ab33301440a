#include "run_engine.h"

#include <algorithm>
#include <span>

#include "byte_reader.h"
#include "code_image.h"
#include "file_access.h"
#include "fwait_candidates.h"
#include "pe_integrity.h"
#include "texts.h"
#include "x87_decoder.h"

namespace tarvix {
namespace {

constexpr std::uint8_t kNop = 0x90;

ByteReader ImageReader() {
    return ByteReader(std::span<const std::uint8_t>(CodeImage));
}

// Start of the x87 instruction that ends right before `fwait`, nearest
// candidate first, or -1.
std::int64_t InstructionEndingAt(const ByteReader& code, std::int64_t fwait) {
    for (int distance = fwait::kNearestCandidate; distance <= fwait::kFarthestCandidate;
         ++distance) {
        const std::int64_t start = fwait - distance;
        if (start < 0) break;
        // Most candidates fail on their first byte; test it here, cheaply.
        if (!x87::IsEscape(code.Byte(start))) continue;
        if (x87::InstructionLength(code, start) == distance) return start;
    }
    return -1;
}

}  // namespace

void TRunEngine::AddLog(const std::string& Line) {
    reporter_.AppendLogLine(Line);
}

void TRunEngine::ReportFailureReason() {
    const std::string& reason = files::LastFailureReason();
    if (!reason.empty()) reporter_.ShowErrorReason(reason);
}

bool TRunEngine::LoadImage(const std::string& FileName) {
    AddLog(std::string(texts::kReadingInputFile) + FileName);
    if (files::LoadWholeFile(FileName, CodeImage)) return true;
    ReportFailureReason();
    reporter_.ShowErrorBox(std::string(texts::kCannotLoad) + FileName + "!");
    return false;
}

bool TRunEngine::SaveImage(const std::string& FileName) {
    AddLog(std::string(texts::kWritingOutputFile) + FileName);
    if (files::ReplaceWholeFile(FileName, CodeImage)) return true;
    ReportFailureReason();
    reporter_.ShowErrorBox(std::string(texts::kCannotSave) + FileName + "!");
    return false;
}

void TRunEngine::ProcessFile(SaveMode mode) {
    reporter_.ClearLog();
    // A failed load leaves an image that does not come from the input; saving
    // it would overwrite the output with the wrong bytes.
    if (!LoadImage(InputFileName)) return;
    const PEIntegrity integrity(CodeImage);
    RemoveFWaits();
    for (const std::string& line : integrity.AfterScan(CodeImage)) AddLog(line);
    if (mode == SaveMode::kWriteOutput) SaveImage(OutputFileName);
    AddLog(std::string(texts::kDone));
}

void TRunEngine::RemoveFWaits() {
    const ByteReader code = ImageReader();
    const std::int64_t last_index = code.Size() - 1;
    // 64-bit, so StartOffset + ScanLength + 1 cannot wrap around.
    const std::int64_t first = std::max<std::int64_t>(std::int64_t{StartOffset} + 1, 0);
    const std::int64_t last = std::min(
        ScanLength == 0 ? last_index : std::int64_t{StartOffset} + ScanLength + 1, last_index);

    std::int32_t count = 0;
    std::uint8_t* const image = CodeImage.data();
    fwait::ForEachCandidate(image, code.Size(), first, last, [&](std::int64_t position) {
        const std::int64_t start = InstructionEndingAt(code, position);
        if (start < 0) return;
        DecodeFPUInstruction(static_cast<std::int32_t>(start));
        AddLog(std::string(texts::kFound) + InstructionText);
        image[position] = kNop;
        ++count;
    });
    AddLog(std::string(texts::kRemoved) + std::to_string(count) + " FWAITs.");
}

bool TRunEngine::DecodeFPUInstruction(std::int32_t Offset) {
    return x87::DecodeInstruction(ImageReader(), Offset, InstructionText, InstructionLength);
}

bool TRunEngine::DecodeMemoryOperand(std::int32_t Offset) {
    return x87::DecodeMemoryOperand(ImageReader(), Offset, InstructionText, InstructionLength);
}

std::uint32_t TRunEngine::ReadDWord(std::int32_t Offset) const {
    return x87::ReadDWord(ImageReader(), Offset);
}

}  // namespace tarvix
