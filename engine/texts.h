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
inline constexpr std::string_view kCannotLoad = "Cannot load ";
inline constexpr std::string_view kCannotSave = "Cannot save ";
inline constexpr std::string_view kErrorTitle = "Error";

}  // namespace tarvix::texts
