#pragma once

#include <string_view>

// The user-visible texts of a run.
namespace tarvix::texts {

inline constexpr std::string_view kReadingInputFile = "Reading input file: ";
inline constexpr std::string_view kWritingOutputFile = "Writing output file: ";
inline constexpr std::string_view kFound = "Found ";
inline constexpr std::string_view kRemoved = "Removed ";
inline constexpr std::string_view kDone = "Done.";
inline constexpr std::string_view kSignatureLost =
    "The input was digitally signed; the output's signature is no longer valid.";
inline constexpr std::string_view kUpdatedChecksum = "Updated the PE checksum to ";
inline constexpr std::string_view kKeptFWaitAt = "Kept FWAIT at ";
inline constexpr std::string_view kKeptAfter = " after ";
inline constexpr std::string_view kKeptCandidates = " candidates that are not FWAITs.";
// Why a candidate was kept.
inline constexpr std::string_view kPartOf = "part of ";
inline constexpr std::string_view kReadAsDataBy = "read as data by ";
inline constexpr std::string_view kAt = " at ";
inline constexpr std::string_view kInsideRelocatedAddress = "inside a relocated address";
inline constexpr std::string_view kNotInExecutableSection = "not in an executable section";
inline constexpr std::string_view kNotReached =
    "not in the code reached from the file's entry points";
inline constexpr std::string_view kReachedOnlyBySpeculation =
    "in code reached only from an address found by scanning the file";
inline constexpr std::string_view kNotReachedDisputed =
    "not in the code reached from the file's entry points, and local decoding disagrees";
inline constexpr std::string_view kCannotLoad = "Cannot load ";
inline constexpr std::string_view kCannotSave = "Cannot save ";
inline constexpr std::string_view kErrorTitle = "Error";

}  // namespace tarvix::texts
