/*
 * Carries out a run over many files: it collects them, patches them as numbered jobs, prints their
 * logs in order and reduces the outcome to an exit status. File, result and record share one
 * index, and both result vectors get their full size before the jobs start. The summary, the
 * report and the status are all drawn from the records, so they come after the last job.
 */
#include "batch_run.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch_files.h"
#include "batch_summary.h"
#include "cli.h"
#include "file_patch.h"
#include "ordered_jobs.h"
#include "progress_line.h"
#include "report_writer.h"

namespace tarvix::cli {
namespace {

int DefaultJobs() {
    // The standard lets this call answer 0 when the number is unknown; one job is used then.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// Standard output as the run writes to it: a stream that fails once is
// given up on, and its reason kept for the end.
class Output {
public:
    explicit Output(std::FILE* stream) : stream_(stream) {}

    void Write(const std::string& text) {
        if (error_ != 0 || text.empty()) return;
        // Cleared first, so that an old errno from elsewhere is not taken for the reason of this
        // failure.
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() ||
            std::fflush(stream_) != 0) {
            // The stored value must not be 0, since that means no failure; EIO stands in when the
            // library set no errno.
            error_ = errno != 0 ? errno : EIO;
        }
    }
    bool Failed() const { return error_ != 0; }
    std::string Reason() const { return std::generic_category().message(error_); }

private:
    std::FILE* stream_;
    int error_ = 0;
};

}  // namespace

int RunBatch(const Options& options, std::FILE* out, std::FILE* err) {
    // As for one file: a log nobody reads any more must not end the run.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const std::vector<BatchFile> files = CollectBatchFiles(
        {options.files, options.recursive, options.output_dir, options.BackupSuffix()});
    std::vector<PatchResult> results(files.size());
    std::vector<FileRecord> records(files.size());
    // Atomic because jobs add to it while the progress callback reads it.
    std::atomic<std::int64_t> removed{0};
    Output log(out);
    ProgressLine progress(out);

    RunInOrder(
        files.size(), options.jobs.value_or(DefaultJobs()),
        [&](std::size_t i) {
            // A job writes only to its own slot, so the vector needs no lock.
            results[i] = PatchFile(options, files[i]);
            removed += results[i].record.removed;
        },
        [&](std::size_t i) {
            // The progress line and the log share one stream, so the line has to go before the log
            // text is written.
            progress.Clear();
            log.Write(results[i].log);
            if (!results[i].errors.empty()) {
                std::fputs(results[i].errors.c_str(), err);
                std::fflush(err);
            }
            // The record must be moved out before the reset below, which would discard it.
            records[i] = std::move(results[i].record);
            results[i] = PatchResult();  // its log and texts are done with
        },
        [&](std::size_t done) { progress.Show(done, files.size(), removed.load()); });
    progress.Clear();
    log.Write(SummaryText(records));

    bool failed = false;
    // A skipped file does not count as a failure.
    for (const FileRecord& record : records) failed |= record.state == FileRecord::State::kFailed;
    if (options.report && !WriteReport(*options.report, options, records, err)) failed = true;
    if (log.Failed()) {
        std::fprintf(err, "tarvix-cli: the log could not be written: %s\n", log.Reason().c_str());
        std::fflush(err);
        // A failed file or report outranks a lost log: kLogFailed is returned only when all else
        // succeeded.
        if (!failed) return kLogFailed;
    }
    return failed ? kFailure : kSuccess;
}

}  // namespace tarvix::cli
