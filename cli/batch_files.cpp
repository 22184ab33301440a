/*
 * Turns the named paths into one flat list in which each entry is to be patched, skipped with a
 * reason or failed with a message. A single Collector takes the paths in turn: folders go down
 * through Walk and Entry, links are resolved in Link, and what is left reaches File, which tests
 * the headers and appends the entry. Its sets of real paths and output paths last for the whole
 * collection, so a clash is found across different named paths too, and the first file met keeps
 * its place.
 */
#include "batch_files.h"

#include <set>

#include "native_path.h"
#include "pe_errors.h"
#include "pe_stream.h"
#include "pe_structure.h"

namespace tarvix::cli {
namespace {

constexpr std::string_view kNotPE = "not a PE file";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kLinkOutside = "a symbolic link out of the folder";
constexpr std::string_view kLinkBroken = "a symbolic link to nothing";
constexpr std::string_view kLinkToFolder = "a symbolic link to a folder";
constexpr std::string_view kSeenBefore = "the same file as one before it";
constexpr std::string_view kOutputTaken = "its output path is another file's";
constexpr std::string_view kBackup = "a backup of the file beside it";

class Collector {
public:
    // The real path stays empty when there is no output folder or it cannot be resolved; Entry
    // then compares nothing against it.
    explicit Collector(const BatchRequest& request) : request_(request) {
        if (request.output_dir) output_dir_real_ = RealPath(*request.output_dir).value_or("");
    }

    void Named(const std::string& path) {
        switch (KindOf(path, true)) {
            case EntryKind::kMissing:
                return Fail(path, path + ": No such file or directory");
            case EntryKind::kFolder:
                // The root must be a real path, because Link tests resolved targets against it.
                return Walk(path, RealPath(path).value_or(path), "");
            case EntryKind::kFile:
                if (IsBackup(path)) return Skip(path, kBackup);
                // Only the file name goes into the output path. With --output-dir out, a/x.exe and
                // b/x.exe both lead to out/x.exe, and File skips the second as taken.
                return File(path, path, FileNameOf(path));
            default:
                return Skip(path, kNotRegular);
        }
    }

    std::vector<BatchFile> Take() { return std::move(files_); }

private:
    // `root`: the named folder's real path; `below`: the path from it to
    // `folder`, which the output keeps.
    void Walk(const std::string& folder, const std::string& root, const std::string& below) {
        std::string error;
        const auto entries = ListFolder(folder, error);
        // An unreadable folder becomes one failed entry, and the walk goes on with its neighbours.
        if (!entries) return Fail(folder, folder + ": cannot read the folder: " + error);
        for (const FolderEntry& entry : *entries) {
            Entry(JoinPath(folder, entry.name), entry.kind, root, JoinPath(below, entry.name));
        }
    }

    void Entry(const std::string& path, EntryKind kind, const std::string& root,
               const std::string& relative) {
        switch (kind) {
            case EntryKind::kLink:
                return Link(path, root, relative);
            case EntryKind::kFolder:
                // Without `recursive` a subfolder is passed over with no entry, so it does not
                // show up as skipped.
                if (!request_.recursive) return;
                // An output folder lying inside the walked one is left out, or files an earlier
                // run wrote there would become inputs.
                if (!output_dir_real_.empty() && RealPath(path) == output_dir_real_) return;
                return Walk(path, root, relative);
            case EntryKind::kFile:
                if (IsBackup(path)) return Skip(path, kBackup);
                return File(path, path, relative);
            default:
                return Skip(path, kNotRegular);
        }
    }

    // A link inside a walked folder stands for its file, as long as that
    // file lies in the folder too. In place, the file itself is replaced and
    // its backup goes beside it.
    void Link(const std::string& path, const std::string& root, const std::string& relative) {
        const auto target = RealPath(path);
        if (!target) return Skip(path, kLinkBroken);
        if (!IsInside(*target, root)) return Skip(path, kLinkOutside);
        switch (KindOf(*target, false)) {
            case EntryKind::kFolder:
                return Skip(path, kLinkToFolder);
            case EntryKind::kFile:
                // File uses its input as the output path when there is no output folder, so in
                // place the target has to be passed here rather than the link.
                return File(path, request_.output_dir ? path : *target, relative);
            default:
                return Skip(path, kNotRegular);
        }
    }

    bool IsBackup(const std::string& path) const {
        const std::string& suffix = request_.backup_suffix;
        const std::string name = FileNameOf(path);
        // A name must be longer than the suffix: a file called just ".orig" would leave no name to
        // look for beside it.
        if (suffix.empty() || name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
        // The ending alone is not enough: a.exe.orig counts as a backup only while a.exe exists as
        // a file in the same folder.
        return KindOf(path.substr(0, path.size() - suffix.size()), true) == EntryKind::kFile;
    }

    void File(const std::string& shown, const std::string& input, const std::string& relative) {
        // The key is the real path, so two spellings of one file collapse; a path that cannot be
        // resolved stands for itself. It is recorded before the header test, so a second mention
        // of a non-PE file gives this reason too.
        if (!seen_.insert(RealPath(input).value_or(input)).second) return Skip(shown, kSeenBefore);
        BatchFile file;
        file.input = input;
        std::string why;
        const auto pe = LooksLikePE(file.input, why);
        if (!pe) {
            file.failed = why;
        } else if (!*pe) {
            file.skipped = kNotPE;
        }
        file.output = request_.output_dir ? JoinPath(*request_.output_dir, relative) : file.input;
        // Only a file that is still to be patched claims its output path; a skipped or failed one
        // blocks nobody.
        if (file.failed.empty() && file.skipped.empty() && !outputs_.insert(file.output).second) {
            file.skipped = kOutputTaken;
        }
        files_.push_back(std::move(file));
    }

    void Skip(const std::string& path, std::string_view why) {
        files_.push_back({path, {}, std::string(why), {}});
    }

    void Fail(const std::string& path, const std::string& message) {
        files_.push_back({path, {}, {}, message});
    }

    // Held by reference, so the request must outlive the Collector.
    const BatchRequest& request_;
    std::string output_dir_real_;
    std::set<std::string> seen_;
    std::set<std::string> outputs_;
    std::vector<BatchFile> files_;
};

}  // namespace

std::optional<bool> LooksLikePE(const std::string& path, std::string& error) {
    // Only a PEError becomes nullopt; another exception type would pass through to the caller.
    // Headers that can be read but lack either signature give false, which is a skip and not a
    // failure.
    try {
        pe::PEStream stream(pe::OpenFileSource(path));
        const pe::PEStructure headers = pe::ReadPEStructure(stream);
        return headers.IsMZ() && headers.is_pe;
    } catch (const pe::PEError& failure) {
        error = failure.what();
        return std::nullopt;
    }
}

std::vector<BatchFile> CollectBatchFiles(const BatchRequest& request) {
    Collector collector(request);
    for (const std::string& path : request.paths) collector.Named(path);
    return collector.Take();
}

}  // namespace tarvix::cli
