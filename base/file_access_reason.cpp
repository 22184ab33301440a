/*
 * Keeps each thread's latest failure reason apart from the others'.
 */
#include "file_access_reason.h"

#include "file_access.h"

namespace tarvix::files {
namespace {

thread_local std::string failure_reason;

}  // namespace

void SetFailureReason(std::string reason) {
    failure_reason = std::move(reason);
}

// The reference changes with this thread's next SetFailureReason and dies with the thread.
const std::string& LastFailureReason() {
    return failure_reason;
}

}  // namespace tarvix::files
