// The notices of a finished Run: texts of the e-mail notice and of a
// recorded attempt error.
#ifndef MIRELO_PIPELINES_NOTIFY_H_
#define MIRELO_PIPELINES_NOTIFY_H_

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "encerr/error.h"
#include "pipelines/records.h"

namespace mirelo::pipelines {

inline constexpr size_t kMaxAttemptError = 240;
// One attempt per webhook notice, bounded whole.
inline constexpr std::chrono::seconds kWebhookNoticeTimeout{30};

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

// The webhook body of a notice: compact JSON with <, > and & escaped inside
// strings, members in the order event, job {id, name}, run {id, status,
// started_at, finished_at}, error {message, code} (only for a failed Run
// with an error; private keys in the message masked).
std::string NotifyPayload(std::string_view event, const Job& job, const Run& run);

// The first max bytes of text, shortened further so no multi-byte UTF-8
// sequence is cut in two.
std::string CutUTF8(std::string_view text, size_t max);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_NOTIFY_H_
