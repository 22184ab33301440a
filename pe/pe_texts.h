#pragma once

#include <string_view>

// The reader's own user-visible texts; header labels stand in pe_tables.h.
namespace tarvix::pe::texts {

inline constexpr std::string_view kCannotOpenFile = "Cannot open file %s";
inline constexpr std::string_view kStreamReadError = "Stream read error";
inline constexpr std::string_view kNotAPEFile = "Not a PE File";
inline constexpr std::string_view kUnknownCpu = "Unknown CPU";

}  // namespace tarvix::pe::texts
