/*
 * Supplies the wording of a run's log lines, its kept-candidate reasons and its error box. Many
 * entries are fragments to be joined with a path, count or instruction text, so their leading and
 * trailing spaces and colons are part of the output.
 */
#pragma once

#include <string_view>

// The user-visible texts of a run.
namespace tarvix::texts {

inline constexpr std::string_view kReadingInputFile = "Reading input file: ";
inline constexpr std::string_view kWritingOutputFile = "Writing output file: ";
// The scan fuzzer picks out log lines by this exact prefix and expects the x87 instruction's text
// straight after it.
inline constexpr std::string_view kFound = "Found ";
// Followed by the count, also when it is zero: the fuzzer looks for "Removed 0 FWAITs." after a
// scan that changed nothing.
inline constexpr std::string_view kRemoved = "Removed ";
inline constexpr std::string_view kDone = "Done.";
inline constexpr std::string_view kSignatureLost =
    "The input was digitally signed; the output's signature is no longer valid.";
inline constexpr std::string_view kUpdatedChecksum = "Updated the PE checksum to ";
// The same two, in a dry run, which changes no file.
inline constexpr std::string_view kSignatureWouldBeLost =
    "The input is digitally signed; a real run's output would no longer carry a valid signature.";
inline constexpr std::string_view kWouldUpdateChecksum =
    "A real run would update the PE checksum to ";
inline constexpr std::string_view kKeptFWaitAt = "Kept FWAIT at ";
inline constexpr std::string_view kKeptAfter = " after ";
// After "Removed N FWAITs.": the kept candidates of each kind, with a count
// per reason.
inline constexpr std::string_view kKept = "Kept ";
inline constexpr std::string_view kKeptNotFWaits = " candidates that are not FWAITs: ";
// The singular form, for a count of 1.
inline constexpr std::string_view kKeptNotFWait = " candidate that is not an FWAIT: ";
inline constexpr std::string_view kKeptUnconfirmed =
    " candidates that could not be confirmed as FWAITs: ";
inline constexpr std::string_view kKeptUnconfirmedOne =
    " candidate that could not be confirmed as an FWAIT: ";
// An in-place run.
inline constexpr std::string_view kWritingBackupFile = "Writing backup file: ";
inline constexpr std::string_view kKeepingBackupFile = "Keeping the existing backup file: ";
inline constexpr std::string_view kLeftAsItWas = "Nothing replaced; the file is left as it was.";
// Why a candidate was kept.
inline constexpr std::string_view kPartOf = "part of ";
inline constexpr std::string_view kReadAsDataBy = "read as data by ";
inline constexpr std::string_view kAt = " at ";
// The loader adjusts such an address as a number, so a 9B there is one of its bytes, and writing
// 90 would change the address.
inline constexpr std::string_view kInsideRelocatedAddress = "inside a relocated address";
inline constexpr std::string_view kNotInExecutableSection = "not in an executable section";
inline constexpr std::string_view kNotReached =
    "not in the code reached from the file's entry points";
// A reason for kStrict only, since kDefault accepts code reached by speculation.
inline constexpr std::string_view kReachedOnlyBySpeculation =
    "in code reached only from an address found by scanning the file";
inline constexpr std::string_view kNotReachedDisputed =
    "not in the code reached from the file's entry points, and local decoding disagrees";
// The system's own reason goes separately through ShowErrorReason, before the box.
inline constexpr std::string_view kCannotLoad = "Cannot load ";
inline constexpr std::string_view kCannotSave = "Cannot save ";
inline constexpr std::string_view kErrorTitle = "Error";

}  // namespace tarvix::texts
