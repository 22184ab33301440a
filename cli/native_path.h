#pragma once

#include <optional>
#include <string>
#include <vector>

// What a walk over folders needs of the file system, with paths as UTF-8
// text: the system's own calls on Windows, where the wide-character API
// takes long paths ("\\?\"), and std::filesystem elsewhere.
namespace tarvix::cli {

enum class EntryKind { kMissing, kFile, kFolder, kLink, kOther };

struct FolderEntry {
    std::string name;
    EntryKind kind;  // of the entry itself: a link is kLink
};

// The system's separator between a folder and a name.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// `folder` and `name` joined with one separator.
std::string JoinPath(const std::string& folder, const std::string& name);

// The last name of `path`.
std::string FileNameOf(const std::string& path);

// What stands at `path`; with `follow`, what a link there leads to.
EntryKind KindOf(const std::string& path, bool follow);

// The entries of `folder`, sorted by name; none, with the system's reason in
// `error`, when it cannot be read.
std::optional<std::vector<FolderEntry>> ListFolder(const std::string& folder, std::string& error);

// The absolute path of what `path` names, every link followed; none when it
// leads nowhere.
std::optional<std::string> RealPath(const std::string& path);

// Whether `path` lies inside `folder` (both real paths).
bool IsInside(const std::string& path, const std::string& folder);

// Makes the folder that holds `path`, and the ones above it; false, with the
// system's reason in `error`, when it cannot.
bool MakeFolderFor(const std::string& path, std::string& error);

}  // namespace tarvix::cli
