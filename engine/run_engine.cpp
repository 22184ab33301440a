#include "run_engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "byte_reader.h"
#include "code_image.h"
#include "file_access.h"
#include "texts.h"
#include "x87_decoder.h"

namespace tarvix {
namespace {

constexpr std::uint8_t kFWait = 0x9B;
constexpr std::uint8_t kNop = 0x90;
constexpr int kNearestCandidate = 2;
constexpr int kFarthestCandidate = 7;

ByteReader ImageReader() {
    return ByteReader(std::span<const std::uint8_t>(CodeImage));
}

// Whether any of the bytes 2 to 7 before `fwait` is an escape byte D8..DF:
// one 8-byte load and a zero-byte test, so runs of 9B and FWAITs in data cost
// little. Near the start of the image it answers true and leaves the decision
// to the exact test.
bool EscapeNear(const std::uint8_t* image, std::int64_t fwait) {
    if (fwait < kFarthestCandidate) return true;
    const std::uint8_t* window = image + fwait - kFarthestCandidate;
    std::uint64_t candidates = 0;  // bytes fwait-7 .. fwait-2, lowest first
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&candidates, window, sizeof candidates);  // ends at the FWAIT itself
        candidates &= 0xFFFFFFFFFFFF;
    } else {
        for (int i = 0; i < 6; ++i) candidates |= std::uint64_t{window[i]} << (8 * i);
    }
    constexpr std::uint64_t kOnes = 0x010101010101;
    const std::uint64_t differences = (candidates & (0xF8 * kOnes)) ^ (0xD8 * kOnes);
    return ((differences - kOnes) & ~differences & (0x80 * kOnes)) != 0;
}

// Start of the x87 instruction that ends right before `fwait`, nearest
// candidate first, or -1.
std::int64_t InstructionEndingAt(const ByteReader& code, std::int64_t fwait) {
    for (int distance = kNearestCandidate; distance <= kFarthestCandidate; ++distance) {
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

bool TRunEngine::LoadImage(const std::string& FileName) {
    AddLog(std::string(texts::kReadingInputFile) + FileName);
    if (files::LoadWholeFile(FileName, CodeImage)) return true;
    reporter_.ShowErrorBox(std::string(texts::kCannotLoad) + FileName + "!");
    return false;
}

bool TRunEngine::SaveImage(const std::string& FileName) {
    AddLog(std::string(texts::kWritingOutputFile) + FileName);
    if (files::ReplaceWholeFile(FileName, CodeImage)) return true;
    reporter_.ShowErrorBox(std::string(texts::kCannotSave) + FileName + "!");
    return false;
}

void TRunEngine::ProcessFile(SaveMode mode) {
    reporter_.ClearLog();
    // A failed load leaves an image that does not come from the input; saving
    // it would overwrite the output with the wrong bytes.
    if (!LoadImage(InputFileName)) return;
    RemoveFWaits();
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
    for (std::int64_t position = first; position <= last; ++position) {
        if (image[position] != kFWait) {
            const void* hit = std::memchr(image + position, kFWait,
                                          static_cast<std::size_t>(last - position + 1));
            if (hit == nullptr) break;
            position = static_cast<const std::uint8_t*>(hit) - image;
        }
        if (!EscapeNear(image, position)) continue;
        const std::int64_t start = InstructionEndingAt(code, position);
        if (start < 0) continue;
        DecodeFPUInstruction(static_cast<std::int32_t>(start));
        AddLog(std::string(texts::kFound) + InstructionText);
        image[position] = kNop;
        ++count;
    }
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
