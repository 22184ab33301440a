/*
 * Builds the summary as one string: a heading, a row for each record, then a line of totals. Row
 * sets the column widths for the heading and the data alike, and ReasonCounts words the reasons
 * both for a single file and for the sum over all of them.
 */
#include "batch_summary.h"

#include <cstdio>

namespace tarvix::cli {
namespace {

// "12 part of another instruction, 251 not reached from the file's entry points"
std::string ReasonCounts(const KeptCounts& counts) {
    // Reasons with a count of 0 are left out. If all are 0 the text stays empty, which the callers
    // test to drop the parentheses.
    std::string text;
    for (std::size_t i = 0; i < kKeptReasonCount; ++i) {
        if (counts[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(counts[i]) + " " + std::string(kKeptReasons[i].summary);
    }
    return text;
}

std::string Row(std::string_view removed, std::string_view kept, const std::string& rest) {
    // Two columns of 9 with their spaces take 21 characters and the terminator, and longer numbers
    // still have some room. The path has no such bound, so it is appended as a string instead.
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%9.*s %9.*s  ", static_cast<int>(removed.size()),
                  removed.data(), static_cast<int>(kept.size()), kept.data());
    return numbers + rest + "\n";
}

std::string FileRow(const FileRecord& record) {
    switch (record.state) {
        case FileRecord::State::kSkipped:
            return Row("-", "-", record.path + ": skipped, " + record.note);
        case FileRecord::State::kFailed:
            return Row("-", "-", record.path + ": failed");
        default:
            break;
    }
    const std::string reasons = ReasonCounts(record.kept);
    return Row(std::to_string(record.removed), std::to_string(record.KeptTotal()),
               reasons.empty() ? record.path : record.path + " (" + reasons + ")");
}

std::string Plural(std::int64_t count, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular; 0 reads "0 files done".
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string SummaryText(const std::vector<FileRecord>& records) {
    std::string text = "\nSummary:\n" + Row("Removed", "Kept", "File");
    // Indexed by the numeric value of State, which must therefore stay within 0 to 2.
    std::int64_t states[3] = {};
    std::int64_t removed = 0;
    std::int64_t kept = 0;
    KeptCounts by_reason{};
    for (const FileRecord& record : records) {
        text += FileRow(record);
        ++states[static_cast<std::size_t>(record.state)];
        removed += record.removed;
        kept += record.KeptTotal();
        for (std::size_t i = 0; i < kKeptReasonCount; ++i) by_reason[i] += record.kept[i];
    }
    const auto count_of = [&](FileRecord::State state) {
        return states[static_cast<std::size_t>(state)];
    };
    // One file done with 1 FWAIT removed and nothing kept gives "Total: 1 file done, 0 skipped, 0
    // failed; 1 FWAIT removed, 0 candidates kept."
    text += "Total: " + Plural(count_of(FileRecord::State::kDone), "file done", "files done") +
            ", " + std::to_string(count_of(FileRecord::State::kSkipped)) + " skipped, " +
            std::to_string(count_of(FileRecord::State::kFailed)) + " failed; " +
            Plural(removed, "FWAIT", "FWAITs") + " removed, " +
            Plural(kept, "candidate", "candidates") + " kept";
    const std::string reasons = ReasonCounts(by_reason);
    text += reasons.empty() ? ".\n" : " (" + reasons + ").\n";
    return text;
}

}  // namespace tarvix::cli
