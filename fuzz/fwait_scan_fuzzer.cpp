// Arbitrary bytes, start and length through the decoder and the scan.
// Checks, besides memory safety, that the scan only ever turns 9B into 90,
// only inside the range it was given, that each replaced byte follows an
// instruction the decoder accepts ending right before it (the nearest one,
// whose text the log names), and that decoded lengths stay within 2..7 and
// inside the image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "code_image.h"
#include "run_engine.h"

namespace {

class CountingReporter : public tarvix::RunReporter {
public:
    void ClearLog() override {}
    void AppendLogLine(const std::string& line) override { lines.push_back(line); }
    void ShowErrorBox(const std::string&) override { __builtin_trap(); }
    std::vector<std::string> lines;
};

std::int32_t TakeInt32(const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t value = 0;
    if (size >= 4) {
        std::memcpy(&value, data, 4);
        data += 4;
        size -= 4;
    }
    return static_cast<std::int32_t>(value);
}

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Whether the scan may change the byte at `position`: from the byte after
// StartOffset through StartOffset + ScanLength + 1, or on to the end of the
// image when ScanLength is 0. Counted from StartOffset in 64 bits, so no
// start or length wraps around.
bool InScanRange(std::int64_t position, std::int32_t start, std::int32_t length) {
    const std::int64_t after_start = position - start;
    return after_start >= 1 && (length == 0 || after_start <= std::int64_t{length} + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvix::CodeImage;
    // Small ranges are the interesting ones; a fifth of inputs uses raw 32-bit values.
    std::int32_t start = TakeInt32(data, size);
    std::int32_t length = TakeInt32(data, size);
    if ((start & 0x7) != 0) start = (start >> 8) % 64 - 8;
    if ((length & 0x7) != 0) length = (length >> 8) % 64 - 8;

    CodeImage.assign(data, data + size);
    CountingReporter reporter;
    tarvix::TRunEngine engine(reporter);

    for (std::int32_t offset = -2; offset <= static_cast<std::int32_t>(size) + 1; ++offset) {
        const bool recognised = engine.DecodeFPUInstruction(offset);
        if (recognised) {
            Check(engine.InstructionLength >= 2 && engine.InstructionLength <= 7);
            Check(offset + engine.InstructionLength <= static_cast<std::int32_t>(size));
            Check(!engine.InstructionText.empty());
        } else {
            Check(engine.InstructionLength == 2 && engine.InstructionText.empty());
        }
    }

    engine.StartOffset = start;
    engine.ScanLength = length;
    engine.RemoveFWaits();
    Check(CodeImage.size() == size);

    std::vector<std::string> found;
    for (const auto& line : reporter.lines) {
        if (line.starts_with("Found ")) found.push_back(line);
    }
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (CodeImage[i] == data[i]) continue;
        const auto position = static_cast<std::int64_t>(i);
        Check(data[i] == 0x9B && CodeImage[i] == 0x90);
        Check(InScanRange(position, start, length));
        // The instruction's bytes all lie before `i`, where the image already
        // holds what the scan saw when it got here.
        std::string text;
        for (std::int32_t distance = 2; distance <= 7 && position - distance >= 0; ++distance) {
            if (engine.DecodeFPUInstruction(static_cast<std::int32_t>(position - distance)) &&
                engine.InstructionLength == distance) {
                text = engine.InstructionText;
                break;
            }
        }
        Check(!text.empty());
        Check(changed < found.size() && found[changed] == "Found " + text);
        ++changed;
    }
    Check(found.size() == changed);
    const std::string removed = "Removed " + std::to_string(changed) + " FWAITs.";
    Check(std::find(reporter.lines.begin(), reporter.lines.end(), removed) != reporter.lines.end());
    return 0;
}
