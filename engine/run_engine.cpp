#include "run_engine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "byte_reader.h"
#include "code_image.h"
#include "file_access.h"
#if !defined(_WIN32)
#include "file_access_posix.h"
#endif
#include "fwait_candidates.h"
#include "integer_text.h"
#include "pe_integrity.h"
#include "removal_check.h"
#include "texts.h"
#include "x87_decoder.h"

namespace tarvix {
namespace {

constexpr std::uint8_t kNop = 0x90;

// The most changes a run keeps aside for a mapped image (2 MiB of offsets);
// past that the image is written to, as a denser run would copy most of its
// pages anyway.
constexpr std::size_t kMostHeldChanges = std::size_t{1} << 19;

// The smallest image whose save begins before the check (see SavesEarly).
constexpr std::size_t kSmallestEarlySave = std::size_t{1} << 20;

ByteReader ReaderOf(const TCodeImage& image) {
    return ByteReader(std::span<const std::uint8_t>(image));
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

bool Removes(RemovalCheckMode mode, check::Verdict verdict) {
    switch (verdict) {
        case check::Verdict::kConfirmed:
            return true;
        case check::Verdict::kSpeculative:
            return mode == RemovalCheckMode::kDefault;
        default:
            return false;
    }
}

// The judge's verdicts as the engine names the reasons for keeping a
// candidate; any other verdict is kNotReached.
struct VerdictReason {
    check::Verdict verdict;
    KeptReason reason;
};
constexpr VerdictReason kVerdictReasons[] = {
    {check::Verdict::kConfirmed, KeptReason::kNone},
    {check::Verdict::kContradicted, KeptReason::kPartOf},
    {check::Verdict::kReadAsData, KeptReason::kReadAsData},
    {check::Verdict::kRelocated, KeptReason::kRelocated},
    {check::Verdict::kOutsideCode, KeptReason::kOutsideCode},
    {check::Verdict::kSpeculative, KeptReason::kSpeculative},
    {check::Verdict::kLocallyDisputed, KeptReason::kLocallyDisputed},
};

KeptReason KeptReasonOf(check::Verdict verdict) {
    for (const VerdictReason& entry : kVerdictReasons) {
        if (entry.verdict == verdict) return entry.reason;
    }
    return KeptReason::kNotReached;
}

std::string Reason(const check::Judgement& judgement) {
    auto with_instruction = [&](std::string_view words) {
        return std::string(words) + judgement.other_text + std::string(texts::kAt) +
               HexFieldText(static_cast<std::uint32_t>(judgement.other));
    };
    switch (judgement.verdict) {
        case check::Verdict::kContradicted:
            return with_instruction(texts::kPartOf);
        case check::Verdict::kReadAsData:
            return with_instruction(texts::kReadAsDataBy);
        case check::Verdict::kRelocated:
            return std::string(texts::kInsideRelocatedAddress);
        case check::Verdict::kOutsideCode:
            return std::string(texts::kNotInExecutableSection);
        case check::Verdict::kSpeculative:
            return std::string(texts::kReachedOnlyBySpeculation);
        case check::Verdict::kLocallyDisputed:
            return std::string(texts::kNotReachedDisputed);
        default:
            return std::string(texts::kNotReached);
    }
}

}  // namespace

// "Kept N candidates that are not FWAITs: 3 part of another instruction, 2 ..."
std::string KeptSummaryLine(const KeptCounts& counts, KeptKind kind) {
    std::int32_t total = 0;
    std::string reasons;
    for (std::size_t i = 0; i < kKeptReasonCount; ++i) {
        if (kKeptReasons[i].kind != kind || counts[i] == 0) continue;
        total += counts[i];
        if (!reasons.empty()) reasons += ", ";
        reasons += std::to_string(counts[i]) + " " + std::string(kKeptReasons[i].summary);
    }
    if (total == 0) return {};
    const bool one = total == 1;
    const std::string_view what =
        kind == KeptKind::kNotFWait ? (one ? texts::kKeptNotFWait : texts::kKeptNotFWaits)
                                    : (one ? texts::kKeptUnconfirmedOne : texts::kKeptUnconfirmed);
    return std::string(texts::kKept) + std::to_string(total) + std::string(what) + reasons + ".";
}

struct TRunEngine::EarlySaving {
#if !defined(_WIN32)
    EarlySaving(const std::string& output, TCodeImage& loaded)
        : path(output), image(loaded), save(output, loaded, [this] { SumChecksum(); }) {}

    // On the save's thread, while the image is still as loaded.
    void SumChecksum() {
        try {
            integrity.emplace(image);
        } catch (const std::exception&) {
            // Summed again after the check, where a failure is the run's.
        }
    }

    std::string path;
    TCodeImage& image;
    std::optional<PEIntegrity> integrity;  // of the image as loaded
    files::EarlySave save;
    std::vector<std::uint32_t> changed;
#endif
};

TRunEngine::TRunEngine(RunReporter& reporter, TCodeImage& image)
    : reporter_(reporter), image_(image) {}

TRunEngine::~TRunEngine() = default;

void TRunEngine::AddLog(const std::string& Line) {
    reporter_.AppendLogLine(Line);
}

void TRunEngine::ReportFailureReason() {
    const std::string& reason = files::LastFailureReason();
    if (!reason.empty()) reporter_.ShowErrorReason(reason);
}

bool TRunEngine::LoadImage(const std::string& FileName) {
    AddLog(std::string(texts::kReadingInputFile) + FileName);
    early_.reset();         // it writes the image being replaced
    held_changes_.clear();  // they belong to the image being replaced
    if (files::LoadWholeFile(FileName, image_)) return true;
    ReportFailureReason();
    reporter_.ShowErrorBox(std::string(texts::kCannotLoad) + FileName + "!");
    return false;
}

bool TRunEngine::SaveImage(const std::string& FileName) {
    AddLog(std::string(texts::kWritingOutputFile) + FileName);
#if defined(_WIN32)
    // Every image is read here, so every change is already in it.
    const bool saved = files::ReplaceWholeFile(FileName, image_);
#else
    const bool saved = early_ && early_->path == FileName
                           ? early_->save.Finish(image_, held_changes_, early_->changed)
                           : files::ReplaceWholeFile(FileName, image_, held_changes_);
    early_.reset();
#endif
    if (saved) return true;
    ReportFailureReason();
    reporter_.ShowErrorBox(std::string(texts::kCannotSave) + FileName + "!");
    return false;
}

void TRunEngine::ProcessFile(SaveMode mode) {
    reporter_.ClearLog();
    // A failed load leaves an image that does not come from the input; saving
    // it would overwrite the output with the wrong bytes.
    if (!LoadImage(InputFileName)) return;
    // A save begun early ends with this run, whatever way the run ends.
    struct EndEarlySave {
        std::unique_ptr<EarlySaving>& early;
        ~EndEarlySave() { early.reset(); }
    } end_early_save{early_};
#if !defined(_WIN32)
    if (mode == SaveMode::kWriteOutput && SavesEarly()) {
        early_ = std::make_unique<EarlySaving>(OutputFileName, image_);
    }
#endif
    std::optional<PEIntegrity> integrity;
#if !defined(_WIN32)
    if (early_) {
        // The input's checksum is summed on the save's thread, beside the
        // check, while the image stays as loaded.
        RemoveFWaits();
        early_->save.Release();
        integrity = early_->integrity;
        if (!integrity) integrity.emplace(image_);
        early_->changed = held_changes_.offsets;
        SettleChanges();
    }
#endif
    if (!integrity) {
        integrity.emplace(image_);
        RemoveFWaits();
    }
    // The new checksum is summed over the changed image.
    if (integrity->UpdatesChecksum()) ApplyPatch(image_, held_changes_);
    const bool changed = removed_count_ > 0;
    for (const std::string& line :
         integrity->AfterScan(image_, changed, mode != SaveMode::kDryRun)) {
        AddLog(line);
    }
#if !defined(_WIN32)
    if (early_ && changed && integrity->UpdatesChecksum()) {
        std::vector<std::uint32_t>& offsets = early_->changed;
        const auto checksum = static_cast<std::uint32_t>(integrity->ChecksumOffset());
        const auto middle = std::ssize(offsets);
        for (std::uint32_t i = 0; i < 4; ++i) offsets.push_back(checksum + i);
        std::inplace_merge(offsets.begin(), offsets.begin() + middle, offsets.end());
    }
#endif
    if (mode == SaveMode::kWriteOutput) SaveImage(OutputFileName);
    if (mode == SaveMode::kReplaceInput) {
        if (!changed) {
            AddLog(std::string(texts::kLeftAsItWas));
        } else if (const auto backup = MakeBackup()) {
            // A backup of a file left as it was would only be in the way.
            if (!SaveImage(OutputFileName) && *backup == Backup::kWritten) {
                files::RemoveFile(BackupFileName);
            }
        }
    }
    AddLog(std::string(texts::kDone));
}

std::optional<TRunEngine::Backup> TRunEngine::MakeBackup() {
    if (files::PathTaken(BackupFileName)) {
        AddLog(std::string(texts::kKeepingBackupFile) + BackupFileName);
        return Backup::kKept;
    }
    AddLog(std::string(texts::kWritingBackupFile) + BackupFileName);
    if (files::CopyToNewFile(InputFileName, BackupFileName)) return Backup::kWritten;
    ReportFailureReason();
    reporter_.ShowErrorBox(std::string(texts::kCannotSave) + BackupFileName + "!");
    return std::nullopt;
}

bool TRunEngine::SavesEarly() const {
    // Only the check takes long enough to be worth a thread, and only a PE
    // image gets one; its headers tell, where reading its whole layout would
    // cost the run as much again as the check's own reading of it. A small
    // file is written and flushed in less time than the second flush of an
    // early save costs (89 KB: 4 ms more than saving after the check).
    return CheckMode != RemovalCheckMode::kUnchecked && image_.size() >= kSmallestEarlySave &&
           pe::LocateChecksumFields(std::span<const std::uint8_t>(image_))
               .checksum_offset.has_value();
}

void TRunEngine::SettleChanges() {
    // A mapped image keeps them aside, up to a point, so that its pages are
    // not copied; any other image takes them.
    if (!SharesPagesWithFile(image_) || held_changes_.offsets.size() >= kMostHeldChanges) {
        ApplyPatch(image_, held_changes_);
    }
}

void TRunEngine::Record(const CandidateOutcome& outcome) {
    if (outcome.Removed()) {
        AddLog(std::string(texts::kFound) + std::string(outcome.instruction_text));
    } else {
        AddLog(std::string(texts::kKeptFWaitAt) +
               HexFieldText(static_cast<std::uint32_t>(outcome.offset)) +
               std::string(texts::kKeptAfter) + std::string(outcome.instruction_text) + ": " +
               std::string(outcome.reason_text));
        ++kept_counts_[static_cast<std::size_t>(outcome.reason) - 1];
    }
    reporter_.Candidate(outcome);
}

void TRunEngine::LogKeptSummary() {
    for (const KeptKind kind : {KeptKind::kNotFWait, KeptKind::kUnconfirmed}) {
        const std::string line = KeptSummaryLine(kept_counts_, kind);
        if (!line.empty()) AddLog(line);
    }
}

void TRunEngine::RemoveFWaits() {
    const ByteReader code = ReaderOf(image_);
    kind_ = DescribeImage(std::span<const std::uint8_t>(image_));
    kept_counts_.fill(0);
    scanned_ = true;
    const std::int64_t last_index = code.Size() - 1;
    // 64-bit, so StartOffset + ScanLength + 1 cannot wrap around.
    const std::int64_t first = std::max<std::int64_t>(std::int64_t{StartOffset} + 1, 0);
    const std::int64_t last = std::min(
        ScanLength == 0 ? last_index : std::int64_t{StartOffset} + ScanLength + 1, last_index);
    scanned_first_ = first;
    scanned_last_ = last;

    // The check reads the image as loaded, so with a check the changes wait
    // until the scan is over. Only a PE image with candidates needs it.
    std::unique_ptr<check::RemovalCheck> checker;
    bool checker_built = CheckMode == RemovalCheckMode::kUnchecked;
    // Without a check each change counts at once: a later candidate decodes
    // the bytes before it as changed. They are held aside all the same, and
    // a decoding that reaches one reads a copy with it laid over.
    TImagePatch& changes = held_changes_;
    changes.clear();
    changes.value = kNop;

    std::int32_t count = 0;
    std::uint8_t* const image = image_.data();
    fwait::ForEachCandidate(image, code.Size(), first, last, [&](std::int64_t position) {
        std::int64_t start = -1;
        if (!checker && !changes.empty() &&
            changes.offsets.back() >= position - fwait::kFarthestCandidate) {
            start = DecodeOverChanges(position);
        } else {
            start = InstructionEndingAt(code, position);
            if (start >= 0) DecodeFPUInstruction(static_cast<std::int32_t>(start));
        }
        if (start < 0) return;
        if (!checker_built) {
            checker = check::RemovalCheck::ForImage(std::span<const std::uint8_t>(image_));
            checker_built = true;
        }
        CandidateOutcome outcome;
        outcome.offset = position;
        outcome.rva = kind_.RvaOf(position);
        outcome.instruction = start;
        outcome.instruction_text = InstructionText;
        if (checker) {
            const check::Judgement judgement = checker->Judge(start, position);
            if (!Removes(CheckMode, judgement.verdict)) {
                const std::string reason = Reason(judgement);
                outcome.reason = KeptReasonOf(judgement.verdict);
                outcome.reason_text = reason;
                Record(outcome);
                return;
            }
        }
        changes.offsets.push_back(static_cast<std::uint32_t>(position));
        // Past this many, the pages would mostly be copied anyway.
        if (!checker && !early_ && changes.offsets.size() >= kMostHeldChanges) {
            ApplyPatch(image_, changes);
        }
        Record(outcome);
        ++count;
    });
    // An early save is still reading the image: ProcessFile settles them.
    if (!early_) SettleChanges();
    removed_count_ = count;
    AddLog(std::string(texts::kRemoved) + std::to_string(count) + " FWAITs.");
    LogKeptSummary();
}

std::int64_t TRunEngine::DecodeOverChanges(std::int64_t position) {
    // Enough for every candidate start and the longest instruction from it.
    constexpr std::int64_t kBefore = fwait::kFarthestCandidate;
    constexpr std::int64_t kAfter = 8;
    const std::int64_t from = std::max<std::int64_t>(position - kBefore, 0);
    const std::int64_t to = std::min<std::int64_t>(position + kAfter, std::ssize(image_));
    std::uint8_t bytes[kBefore + kAfter];
    std::copy(image_.begin() + static_cast<std::ptrdiff_t>(from),
              image_.begin() + static_cast<std::ptrdiff_t>(to), bytes);
    const std::vector<std::uint32_t>& offsets = held_changes_.offsets;
    for (auto it = std::lower_bound(offsets.begin(), offsets.end(), from);
         it != offsets.end() && *it < to; ++it) {
        bytes[*it - from] = held_changes_.value;
    }
    const ByteReader near(
        std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(to - from)));
    const std::int64_t start = InstructionEndingAt(near, position - from);
    if (start < 0) return -1;
    x87::DecodeInstruction(near, start, InstructionText, InstructionLength);
    return start + from;
}

bool TRunEngine::DecodeFPUInstruction(std::int32_t Offset) {
    return x87::DecodeInstruction(ReaderOf(image_), Offset, InstructionText, InstructionLength);
}

bool TRunEngine::DecodeMemoryOperand(std::int32_t Offset) {
    return x87::DecodeMemoryOperand(ReaderOf(image_), Offset, InstructionText, InstructionLength);
}

std::uint32_t TRunEngine::ReadDWord(std::int32_t Offset) const {
    return x87::ReadDWord(ReaderOf(image_), Offset);
}

}  // namespace tarvix
