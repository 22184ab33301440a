#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "candidate_outcome.h"
#include "code_image.h"
#include "image_kind.h"
#include "run_reporter.h"

namespace tarvix {

// How RemoveFWaits decides, for a PE image, which candidates to change; any
// other image gets the plain rule.
enum class RemovalCheckMode {
    kDefault,    // FWAITs in the reached code, speculation included
    kStrict,     // only FWAITs in code reached without speculation
    kUnchecked,  // every 9B right after an x87 instruction (the plain rule)
};

// How many kept candidates each reason of kKeptReasons accounts for.
using KeptCounts = std::array<std::int32_t, kKeptReasonCount>;

// One run: load the input file into its image, replace each FWAIT (9B) that
// directly follows an x87 instruction with NOP (90), save the output file.
// The main window derives from this class, so the run state and operations are
// the window's own, and its image is CodeImage. Runs on several threads at
// once each need an image of their own.
class TRunEngine {
public:
    explicit TRunEngine(RunReporter& reporter, TCodeImage& image = CodeImage);
    virtual ~TRunEngine();

    // kReplaceInput saves over OutputFileName (the input's own path) only
    // when the scan replaced something, and first copies the file as it is
    // to BackupFileName unless a file stands there already.
    enum class SaveMode { kWriteOutput, kDryRun, kReplaceInput };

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
    // mode does not remove gets a "Kept FWAIT at ..." line instead. Each
    // candidate's outcome goes to the reporter (RunReporter::Candidate) as
    // its line is logged; after "Removed N FWAITs." the kept ones are summed
    // up by kind, with a count per reason.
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

    // The image this run loads into, scans and saves.
    TCodeImage& Image() { return image_; }
    const TCodeImage& Image() const { return image_; }
    const ImageKind& Kind() const { return kind_; }
    // Whether RemoveFWaits ran (not after a failed load).
    bool Scanned() const { return scanned_; }
    // The last scan's first and last position tested; last < first when none was.
    std::int64_t ScannedFirst() const { return scanned_first_; }
    std::int64_t ScannedLast() const { return scanned_last_; }
    std::int32_t RemovedCount() const { return removed_count_; }
    const KeptCounts& Kept() const { return kept_counts_; }

    std::string InputFileName;
    std::string OutputFileName;
    std::string BackupFileName;  // for SaveMode::kReplaceInput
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

    // Logs the candidate's line, counts it, and hands it to the reporter.
    void Record(const CandidateOutcome& outcome);
    void LogKeptSummary();
    // The copy kReplaceInput makes before saving: written, or one there
    // already kept; none after its error box.
    enum class Backup { kWritten, kKept };
    std::optional<Backup> MakeBackup();

    RunReporter& reporter_;
    TCodeImage& image_;
    ImageKind kind_;
    bool scanned_ = false;
    std::int64_t scanned_first_ = 0;
    std::int64_t scanned_last_ = -1;
    // How many FWAITs the last RemoveFWaits replaced, and kept by reason.
    std::int32_t removed_count_ = 0;
    KeptCounts kept_counts_{};
    // The last scan's changes not yet written into CodeImage.
    TImagePatch held_changes_;

    // The save ProcessFile began before the scan, with the image as loaded,
    // and the offsets changed since (ascending); null when it began none.
    // While it is under way the scan holds every change aside.
    struct EarlySaving;
    std::unique_ptr<EarlySaving> early_;
};

}  // namespace tarvix
