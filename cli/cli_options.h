#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "header_listing.h"
#include "run_engine.h"

namespace tarvix::cli {

// What the command line asked for, as the parser read it.
struct Options {
    std::optional<std::int32_t> start;
    std::optional<std::int32_t> length;
    bool dry_run = false;
    std::optional<RemovalCheckMode> check_mode;
    std::optional<Listing> listing;
    bool decimal = false;
    bool help = false;
    bool version = false;
    // A whole program: --output-dir DIR or --in-place, then PATH...
    std::optional<std::string> output_dir;
    bool in_place = false;
    std::optional<std::string> backup_suffix;
    bool recursive = false;
    std::optional<int> jobs;
    std::optional<std::string> report;
    std::vector<std::string> files;

    bool Batch() const { return output_dir.has_value() || in_place; }
    std::string BackupSuffix() const { return backup_suffix.value_or(".orig"); }
    RemovalCheckMode Mode() const { return check_mode.value_or(RemovalCheckMode::kDefault); }
};

}  // namespace tarvix::cli
