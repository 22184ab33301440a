/*
 * Turns the records of a run into JSON text and saves it. WriteReport calls ReportText, which
 * writes the run's options, then the records through WriteFile, and last the sums from
 * WriteTotals. The helpers append to one JsonWriter, so the order of calls is the order of fields,
 * and a helper that writes a bare value needs its key written just before. The text is complete
 * before the file is touched.
 */
#include "report_writer.h"

#include <span>

#include "file_access.h"
#include "json_writer.h"

#ifndef TARVIX_VERSION
// Used when the build defines no version. It has to be a string literal, because ReportText joins
// it to the program name at compile time.
#define TARVIX_VERSION "unknown"
#endif

namespace tarvix::cli {
namespace {

struct ModeName {
    RemovalCheckMode mode;
    std::string_view name;
};
constexpr ModeName kModeNames[] = {{RemovalCheckMode::kDefault, "default"},
                                   {RemovalCheckMode::kStrict, "strict"},
                                   {RemovalCheckMode::kUnchecked, "unchecked"}};

// A mode without an entry in the table is reported as "default".
std::string_view NameOf(RemovalCheckMode mode) {
    for (const auto& entry : kModeNames) {
        if (entry.mode == mode) return entry.name;
    }
    return "default";
}

// Indexed by the numeric value of FileRecord::State, so the order here must follow that enum. The
// names serve both as a file's state and as the keys of the totals.
constexpr std::string_view kStateNames[] = {"done", "skipped", "failed"};

// An empty text is written as null.
std::optional<std::string_view> Text(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // The view borrows the record's string, so the record must outlive its use.
    return text;
}

void WriteKind(JsonWriter& json, const ImageKind& kind) {
    // Null stands for a file that is not PE; the other fields of the kind are then not read.
    if (!kind.pe) return json.Null();
    json.BeginObject();
    json.Member("format", kind.pe32_plus ? "PE32+" : "PE32");
    json.Member("type", kind.dll ? "DLL" : "EXE");
    json.Key("relocations");
    json.Bool(kind.relocations);
    json.EndObject();
}

void WriteKeptByReason(JsonWriter& json, const KeptCounts& counts) {
    json.BeginObject();
    // counts[i] belongs to kKeptReasons[i], with no slot for kNone, so index 0 is kPartOf. Reasons
    // with a count of 0 are written too, which keeps the set of keys the same in every report
    // object.
    for (std::size_t i = 0; i < kKeptReasonCount; ++i) json.Member(kKeptReasons[i].name, counts[i]);
    json.EndObject();
}

void WriteCandidate(JsonWriter& json, const CandidateRecord& candidate) {
    const bool removed = candidate.reason == KeptReason::kNone;
    json.Break();
    json.BeginObject();
    json.Member("offset", candidate.offset);
    json.Member("rva", candidate.rva);
    json.Member("instruction_offset", candidate.instruction);
    json.Member("instruction", candidate.instruction_text);
    json.Key("removed");
    json.Bool(removed);
    // InfoOf must not be called for kNone, whose index would be one below the table's start, so a
    // removed candidate gets null before the lookup is reached.
    json.Member("reason", removed ? std::nullopt
                                  : std::optional<std::string_view>(InfoOf(candidate.reason).name));
    json.Member("reason_text",
                removed ? std::nullopt : std::optional<std::string_view>(candidate.reason_text));
    json.EndObject();
}

// Writes members only; the caller opens and closes the object around them.
void WriteScan(JsonWriter& json, const FileRecord& record) {
    json.Member("size", record.size);
    json.Key("pe");
    WriteKind(json, record.kind);
    json.Key("range");
    json.BeginObject();
    json.Member("first", record.scanned_first);
    json.Member("last", record.scanned_last);
    json.EndObject();
    json.Member("mode", NameOf(record.mode));
    json.Member("removed", record.removed);
    json.Member("kept", record.KeptTotal());
    json.Key("kept_by_reason");
    WriteKeptByReason(json, record.kept);
    json.Key("candidates");
    json.BeginArray();
    for (const CandidateRecord& candidate : record.candidates) WriteCandidate(json, candidate);
    json.EndArray();
}

void WriteFile(JsonWriter& json, const FileRecord& record) {
    json.Break();
    json.BeginObject();
    json.Member("path", record.path);
    json.Member("output", Text(record.output));
    json.Member("state", kStateNames[static_cast<std::size_t>(record.state)]);
    json.Member("note", Text(record.note));
    json.Key("scan");
    // A file that was not scanned gets null, which tells it apart from a scanned file where
    // nothing was found.
    if (record.scanned) {
        json.BeginObject();
        WriteScan(json, record);
        json.EndObject();
    } else {
        json.Null();
    }
    json.EndObject();
}

// Adds up the records in one pass. A done, a done and a failed record give files 3, done 2,
// skipped 0 and failed 1, so the state counts add up to the number of files.
void WriteTotals(JsonWriter& json, const std::vector<FileRecord>& records) {
    std::int64_t states[std::size(kStateNames)] = {};
    std::int64_t removed = 0;
    KeptCounts kept{};
    for (const FileRecord& record : records) {
        ++states[static_cast<std::size_t>(record.state)];
        removed += record.removed;
        for (std::size_t i = 0; i < kKeptReasonCount; ++i) kept[i] += record.kept[i];
    }
    // Summed from the counts per reason, so "kept" agrees with the "kept_by_reason" object written
    // below it.
    std::int64_t kept_total = 0;
    for (const std::int32_t count : kept) kept_total += count;
    json.BeginObject();
    json.Member("files", static_cast<std::int64_t>(records.size()));
    for (std::size_t i = 0; i < std::size(kStateNames); ++i) json.Member(kStateNames[i], states[i]);
    json.Member("removed", removed);
    json.Member("kept", kept_total);
    json.Key("kept_by_reason");
    WriteKeptByReason(json, kept);
    json.EndObject();
}

}  // namespace

std::string ReportText(const Options& options, const std::vector<FileRecord>& records) {
    JsonWriter json;
    json.BeginObject();
    json.Member("version", kReportVersion);
    json.Member("program", "tarvix-cli " TARVIX_VERSION);
    // The mode asked for in the options; a scanned file also carries the mode stored in its own
    // record.
    json.Member("mode", NameOf(options.Mode()));
    json.Key("dry_run");
    json.Bool(options.dry_run);
    json.Key("in_place");
    json.Bool(options.in_place);
    json.Key("files");
    json.BeginArray();
    for (const FileRecord& record : records) WriteFile(json, record);
    json.EndArray();
    json.Break();
    json.Key("totals");
    WriteTotals(json, records);
    json.EndObject();
    return json.Text() + "\n";
}

bool WriteReport(const std::string& path, const Options& options,
                 const std::vector<FileRecord>& records, std::FILE* err) {
    const std::string text = ReportText(options, records);
    // The text goes out as raw bytes, without its terminating null and with no conversion of line
    // ends on the way to the call.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (files::ReplaceWholeFile(path, std::span<const std::uint8_t>(bytes, text.size()))) {
        return true;
    }
    std::fprintf(err, "tarvix-cli: cannot write the report %s: %s\n", path.c_str(),
                 files::LastFailureReason().c_str());
    std::fflush(err);
    return false;
}

}  // namespace tarvix::cli
