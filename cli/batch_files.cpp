#include "batch_files.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "native_path.h"
#include "pe_errors.h"
#include "pe_stream.h"
#include "pe_structure.h"

namespace tarvix::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotPE = "not a PE file";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kLinkOutside = "a symbolic link out of the folder";
constexpr std::string_view kLinkBroken = "a symbolic link to nothing";
constexpr std::string_view kLinkToFolder = "a symbolic link to a folder";
constexpr std::string_view kSeenBefore = "the same file as one before it";
constexpr std::string_view kOutputTaken = "its output path is another file's";
constexpr std::string_view kBackup = "a backup of the file beside it";

bool IsInside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

class Collector {
public:
    explicit Collector(const BatchRequest& request) : request_(request) {
        if (request.output_dir) {
            output_dir_ = NativePath(*request.output_dir);
            std::error_code ignored;
            output_dir_canonical_ = fs::weakly_canonical(output_dir_, ignored);
        }
    }

    void Named(const std::string& text) {
        const fs::path path = NativePath(text);
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (!fs::exists(status)) {
            Fail(text, text + ": " + (error ? error.message() : "No such file or directory"));
        } else if (fs::is_directory(status)) {
            Walk(path, fs::canonical(path, error), fs::path());
        } else if (fs::is_regular_file(status)) {
            if (IsBackup(path)) return Skip(text, kBackup);
            File(path, path, path.filename());
        } else {
            Skip(text, kNotRegular);
        }
    }

    std::vector<BatchFile> Take() { return std::move(files_); }

private:
    // `root`: the named folder, as its canonical path; `below`: the path
    // from it to `folder`, which the output keeps.
    void Walk(const fs::path& folder, const fs::path& root, const fs::path& below) {
        std::error_code error;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            entries.push_back(*it);
        }
        if (error) {
            return Fail(PathText(folder), PathText(folder) + ": cannot read the folder: " + error.message());
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().filename() < b.path().filename();
        });
        for (const fs::directory_entry& entry : entries) {
            Entry(entry.path(), root, below / entry.path().filename());
        }
    }

    void Entry(const fs::path& path, const fs::path& root, const fs::path& relative) {
        std::error_code error;
        const fs::file_status own = fs::symlink_status(path, error);
        if (fs::is_symlink(own)) return Link(path, root, relative);
        if (fs::is_directory(own)) {
            if (!request_.recursive) return;
            if (!output_dir_canonical_.empty() &&
                fs::canonical(path, error) == output_dir_canonical_) {
                return;
            }
            return Walk(path, root, relative);
        }
        if (!fs::is_regular_file(own)) return Skip(PathText(path), kNotRegular);
        if (IsBackup(path)) return Skip(PathText(path), kBackup);
        File(path, path, relative);
    }

    // A link inside a walked folder stands for its file, as long as that
    // file lies in the folder too. In place, the file itself is replaced and
    // its backup goes beside it.
    void Link(const fs::path& path, const fs::path& root, const fs::path& relative) {
        std::error_code error;
        const fs::path target = fs::canonical(path, error);
        if (error) return Skip(PathText(path), kLinkBroken);
        if (!IsInside(target, root)) return Skip(PathText(path), kLinkOutside);
        if (fs::is_directory(target, error)) return Skip(PathText(path), kLinkToFolder);
        if (!fs::is_regular_file(target, error)) return Skip(PathText(path), kNotRegular);
        File(path, request_.output_dir ? path : target, relative);
    }

    bool IsBackup(const fs::path& path) const {
        const std::string name = PathText(path.filename());
        const std::string& suffix = request_.backup_suffix;
        if (suffix.empty() || name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
        std::error_code error;
        const fs::path original = path.parent_path() / NativePath(name.substr(0, name.size() - suffix.size()));
        return fs::is_regular_file(original, error);
    }

    void File(const fs::path& shown, const fs::path& input, const fs::path& relative) {
        std::error_code error;
        const std::string identity = PathText(fs::canonical(input, error));
        if (!seen_.insert(identity).second) return Skip(PathText(shown), kSeenBefore);
        BatchFile file;
        file.input = PathText(input);
        std::string why;
        const auto pe = LooksLikePE(file.input, why);
        if (!pe) {
            file.failed = why;
        } else if (!*pe) {
            file.skipped = kNotPE;
        }
        file.output = request_.output_dir ? PathText(output_dir_ / relative) : file.input;
        if (file.failed.empty() && file.skipped.empty() && !outputs_.insert(file.output).second) {
            file.skipped = kOutputTaken;
        }
        files_.push_back(std::move(file));
    }

    void Skip(const std::string& path, std::string_view why) {
        files_.push_back({path, {}, std::string(why), {}});
    }

    void Fail(const std::string& path, const std::string& why) {
        files_.push_back({path, {}, {}, why});
    }

    const BatchRequest& request_;
    fs::path output_dir_;
    fs::path output_dir_canonical_;
    std::set<std::string> seen_;
    std::set<std::string> outputs_;
    std::vector<BatchFile> files_;
};

}  // namespace

std::optional<bool> LooksLikePE(const std::string& path, std::string& error) {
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
