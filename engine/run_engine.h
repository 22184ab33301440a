#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "code_image.h"
#include "run_reporter.h"

namespace tarvix {

// How RemoveFWaits decides, for a PE image, which candidates to change; any
// other image gets the plain rule.
enum class RemovalCheckMode {
    kDefault,    // FWAITs in the reached code, speculation included
    kStrict,     // only FWAITs in code reached without speculation
    kUnchecked,  // every 9B right after an x87 instruction (the plain rule)
};

// One run: load the input file into CodeImage, replace each FWAIT (9B) that
// directly follows an x87 instruction with NOP (90), save the output file.
// The main window derives from this class, so the run state and operations are
// the window's own.
class TRunEngine {
public:
    explicit TRunEngine(RunReporter& reporter);
    virtual ~TRunEngine();

    enum class SaveMode { kWriteOutput, kDryRun };

    // Clears the log, loads InputFileName, scans, saves OutputFileName and logs
    // "Done.". A failed load ends the run after its error box. With kDryRun
    // nothing is written and no "Writing output file: " line is logged.
    // When the scan changed a PE image, a valid CheckSum is updated and a
    // certificate table reported before the save (see PEIntegrity).
    // Where the check is to judge the candidates of a PE image of 1 MiB or
    // more, the image as loaded is written to the save's temporary file
    // during the check (EarlySave, not on Windows), and the save then writes
    // only the changed bytes; the log, the errors and the output are those of
    // a save after the check.
    void ProcessFile(SaveMode mode = SaveMode::kWriteOutput);

    // Scans positions StartOffset + 1 .. StartOffset + ScanLength + 1 (to the
    // end of the image when ScanLength is 0), cut to the image. Unless
    // CheckMode is kUnchecked, each candidate in a PE image is first judged
    // against the image's relocations and reached code, and a candidate the
    // mode does not remove gets a "Kept FWAIT at ..." line instead.
    // An image mapped from its file (SharesPagesWithFile) keeps the changes
    // aside, in HeldChanges(), rather than copy the pages they fall in;
    // SaveImage writes them over it. Any other image is changed in place.
    void RemoveFWaits();
    const TImagePatch& HeldChanges() const { return held_changes_; }

    // Decodes the x87 instruction at Offset into InstructionText and
    // InstructionLength (empty and 2 when there is none).
    bool DecodeFPUInstruction(std::int32_t Offset);
    bool DecodeMemoryOperand(std::int32_t Offset);
    std::uint32_t ReadDWord(std::int32_t Offset) const;

    void AddLog(const std::string& Line);
    // Both report their failure in the error box; they also answer success,
    // which the run uses to stop after a failed load.
    bool LoadImage(const std::string& FileName);
    bool SaveImage(const std::string& FileName);

    std::string InputFileName;
    std::string OutputFileName;
    std::string InstructionText;
    std::int32_t InstructionLength = 0;
    std::int32_t StartOffset = 0;
    std::int32_t ScanLength = 0;
    RemovalCheckMode CheckMode = RemovalCheckMode::kDefault;

private:
    void ReportFailureReason();
    // Whether ProcessFile begins the save before the scan (see there).
    bool SavesEarly() const;
    // Writes the scan's changes into the image, unless it keeps them aside.
    void SettleChanges();
    // InstructionEndingAt and DecodeFPUInstruction on the bytes around
    // `position` with the held changes laid over them.
    std::int64_t DecodeOverChanges(std::int64_t position);

    RunReporter& reporter_;
    // How many FWAITs the last RemoveFWaits replaced.
    std::int32_t removed_count_ = 0;
    // The last scan's changes not yet written into CodeImage.
    TImagePatch held_changes_;

    // The save ProcessFile began before the scan, with the image as loaded,
    // and the offsets changed since (ascending); null when it began none.
    // While it is under way the scan holds every change aside.
    struct EarlySaving;
    std::unique_ptr<EarlySaving> early_;
};

}  // namespace tarvix
