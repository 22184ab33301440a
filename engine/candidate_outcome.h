#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvix {

// Why a candidate of the scan stayed a 9B; kNone for one that was replaced.
enum class KeptReason {
    kNone,
    kPartOf,           // part of an instruction of the reached code
    kReadAsData,       // the reached code reads it as data
    kRelocated,        // inside an address the loader patches
    kOutsideCode,      // not in an executable section
    kNotReached,       // not in the code reached from the entry points
    kSpeculative,      // reached only from an address found by scanning (--strict)
    kLocallyDisputed,  // not reached, and local decoding disagrees
};

// The two kinds a kept candidate is summed up as: the check showed it is no
// FWAIT, or it may be one that the check could not confirm.
enum class KeptKind { kNotFWait, kUnconfirmed };

struct KeptReasonInfo {
    KeptReason reason;
    KeptKind kind;
    std::string_view name;     // in the JSON report
    std::string_view summary;  // in the log's counts
};

// clang-format off
inline constexpr KeptReasonInfo kKeptReasons[] = {
    {KeptReason::kPartOf,          KeptKind::kNotFWait,    "part_of_instruction", "part of another instruction"},
    {KeptReason::kReadAsData,      KeptKind::kNotFWait,    "read_as_data",        "read as data by the code"},
    {KeptReason::kRelocated,       KeptKind::kNotFWait,    "relocated",           "inside a relocated address"},
    {KeptReason::kOutsideCode,     KeptKind::kNotFWait,    "outside_code",        "not in an executable section"},
    {KeptReason::kNotReached,      KeptKind::kUnconfirmed, "not_reached",         "not reached from the file's entry points"},
    {KeptReason::kSpeculative,     KeptKind::kUnconfirmed, "speculative",         "reached only from an address found by scanning"},
    {KeptReason::kLocallyDisputed, KeptKind::kUnconfirmed, "locally_disputed",    "not reached and disputed by local decoding"},
};
// clang-format on
inline constexpr std::size_t kKeptReasonCount = std::size(kKeptReasons);

// The entry of `reason` (not kNone) in kKeptReasons.
constexpr const KeptReasonInfo& InfoOf(KeptReason reason) {
    return kKeptReasons[static_cast<std::size_t>(reason) - 1];
}
static_assert(InfoOf(KeptReason::kLocallyDisputed).reason == KeptReason::kLocallyDisputed);

// What the scan did with one candidate: a 9B right after bytes that decode
// as an x87 instruction. The log's line for it, the counts after the scan
// and the JSON report are all made from this. The texts belong to the scan:
// whoever keeps an outcome copies them.
struct CandidateOutcome {
    std::int64_t offset = 0;           // file offset of the 9B
    std::optional<std::uint32_t> rva;  // of the 9B, in a PE file's sections
    std::int64_t instruction = 0;      // file offset of the x87 instruction
    std::string_view instruction_text;
    KeptReason reason = KeptReason::kNone;
    std::string_view reason_text;  // the log's words; empty when replaced

    bool Removed() const { return reason == KeptReason::kNone; }
};

}  // namespace tarvix
