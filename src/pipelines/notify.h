// The notices of a finished Run: texts of the e-mail notice and of a
// recorded attempt error.
#ifndef MIRELO_PIPELINES_NOTIFY_H_
#define MIRELO_PIPELINES_NOTIFY_H_

#include <span>
#include <string>
#include <string_view>

#include "encerr/error.h"
#include "pipelines/records.h"

namespace mirelo::pipelines {

inline constexpr size_t kMaxAttemptError = 240;

// "job.failed" for a failed Run, "job.succeeded" for a succeeded one, else
// empty.
std::string NotificationEvent(const Run& run);

std::string EmailSubject(std::string_view event, std::string_view job_name);
std::string EmailBody(std::string_view event, const Job& job, const Run& run);

// The error's message (its text when it has none) with secrets and private
// keys masked, cut to 240 bytes without splitting a UTF-8 sequence, so the
// Run's JSON stays valid.
std::string SanitizeNotifyError(const encerr::Error& err,
                                std::span<const std::string_view> secrets);

// The first max bytes of text, shortened further so no multi-byte UTF-8
// sequence is cut in two.
std::string CutUTF8(std::string_view text, size_t max);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_NOTIFY_H_
