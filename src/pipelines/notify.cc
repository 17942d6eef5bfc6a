/*
 * Builds the outgoing notice for a finished Job run (an email subject and plain-text body, or a
 * JSON webhook payload) and sends it through each enabled channel. Dispatch derives an event from
 * the run's status, loads the Job for its notification settings, and tries email and then the
 * webhook. Each attempt is recorded on the run, and the run is then persisted once. A channel
 * already attempted for the same event is skipped, so repeating the dispatch does not resend.
 * Error text is redacted and cut to a byte limit before it is stored or sent.
 */
#include "pipelines/notify.h"

#include <ctime>
#include <string>

#include "httpout/client.h"
#include "jsonx/marshal.h"
#include "logx/logx.h"
#include "mail/message.h"
#include "mail/sender.h"
#include "notifyhooks/post.h"
#include "notifyhooks/store.h"
#include "pipelines/service.h"
#include "pipelines/store.h"
#include "redact/redact.h"

namespace mirelo::pipelines {

// Only failed and succeeded runs produce an event; any other status yields empty, and dispatch
// then does nothing.
std::string NotificationEvent(const Run& run) {
  if (run.status == kRunFailed) return "job.failed";
  if (run.status == kRunSucceeded) return "job.succeeded";
  return "";
}

// Any event other than "job.failed" gets the completed wording.
std::string EmailSubject(std::string_view event, std::string_view job_name) {
  return std::string(event == "job.failed" ? "Quarvel Job failed: "
                                           : "Quarvel Job completed: ") +
         std::string(job_name);
}

// The body always names the Job, its status and the run id. Time and error lines are added only
// when present, and the error only for failures.
std::string EmailBody(std::string_view event, const Job& job, const Run& run) {
  const bool failed = event == "job.failed";
  std::string out = "Job: " + job.name + "\n";
  out += std::string("Status: ") + (failed ? "Failed" : "Succeeded") + "\n";
  if (run.finished_at) {
    // gmtime_r formats in UTC without the shared static buffer of gmtime. The 16-character
    // minute-precision stamp fits easily in 32 bytes.
    std::time_t t = std::chrono::system_clock::to_time_t(*run.finished_at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    out += std::string("Time: ") + buf + " UTC\n";
  }
  out += "Run ID: " + run.id + "\n";
  if (failed && run.error) {
    // Redacted with no extra secrets, so only what redact::Redact finds on its own is removed.
    out += "Error: " + redact::Redact(run.error->message(), {}) + "\n";
  }
  return out;
}

namespace {

// Adds a comma unless the object has just been opened, which requires out to be non-empty.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out += ',';
  jsonx::AppendString(out, key, true);
  out += ':';
  jsonx::AppendString(out, value, true);
}

}  // namespace

// Shape: {"event":..,"job":{"id","name"},"run":{"id","status",times}} plus, for failures with an
// error, an "error" object. That object can be empty when the message redacts to nothing and there
// is no code.
std::string NotifyPayload(std::string_view event, const Job& job, const Run& run) {
  std::string out = "{";
  AppendMember(out, "event", event);
  out += ",\"job\":{";
  AppendMember(out, "id", job.id);
  AppendMember(out, "name", job.name);
  out += "},\"run\":{";
  AppendMember(out, "id", run.id);
  AppendMember(out, "status", run.status);
  if (run.started_at) AppendMember(out, "started_at", timex::Format(*run.started_at));
  if (run.finished_at) AppendMember(out, "finished_at", timex::Format(*run.finished_at));
  out += '}';
  if (event == "job.failed" && run.error) {
    out += ",\"error\":{";
    const std::string message = redact::Redact(run.error->message(), {});
    if (!message.empty()) AppendMember(out, "message", message);
    if (!run.error->code().empty()) AppendMember(out, "code", run.error->code());
    out += '}';
  }
  out += '}';
  return out;
}

// Example: max 5 on "abcdé" where é takes bytes 4–5. Byte 5 is a continuation byte, so start steps
// back to 4 and "abcd" is returned.
std::string CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Step back over continuation bytes to the start of the cut sequence,
  // then keep that sequence only when it fits whole.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return std::string(text.substr(0, start));
}

// A coded error's own message is preferred over the full error text. The result is redacted with
// the given secrets and then cut to kMaxAttemptError bytes.
std::string SanitizeNotifyError(const encerr::Error& err,
                                std::span<const std::string_view> secrets) {
  std::string text = err.Text();
  if (std::optional<encerr::Error> coded = encerr::As(err);
      coded && !coded->message().empty()) {
    text = coded->message();
  }
  return CutUTF8(redact::Redact(text, secrets), kMaxAttemptError);
}

namespace {

bool WantsEvent(bool on_failure, bool on_success, std::string_view event) {
  return event == "job.failed" ? on_failure : on_success;
}

// Matching both channel and event lets a run carry at most one attempt per channel for each event.
bool AlreadyAttempted(const Run& run, std::string_view channel,
                      std::string_view event) {
  for (const NotificationAttempt& a : run.notifications) {
    if (a.channel == channel && a.event == event) return true;
  }
  return false;
}

}  // namespace

void Service::DispatchNotifications(const ctx::Context& ctx, Run& run) {
  const std::string event = NotificationEvent(run);
  if (event.empty()) return;
  // A Job that cannot be loaded is only logged, and no attempt is recorded or persisted.
  Result<Job> job = deps_.store->Get(run.job_id, run.owner_user_id);
  if (!job) {
    Log().Error("notification job load",
                {{"error", job.error()}, {"run_id", run.id}});
    return;
  }
  const Notifications& n = job->notifications;
  // Inactive settings return before anything is persisted; past this point the run is always
  // written back.
  if (!n.Active()) return;
  if (n.email.enabled && WantsEvent(n.email.on_failure, n.email.on_success, event) &&
      !AlreadyAttempted(run, "email", event)) {
    // Every attempt starts as failed with no HTTP status, and only a confirmed send flips it to
    // succeeded.
    NotificationAttempt a{.channel = "email", .event = event,
                          .attempted_at = Now(), .status = "failed",
                          .http_status = 0, .error = ""};
    // Missing mail setup is recorded as a failed attempt rather than skipped, which also blocks a
    // retry for this event.
    if (!deps_.mail || !deps_.mail->Configured()) {
      a.error = "Email notifications are not configured on this server.";
    } else {
      mail::Message m{.to = n.email.address,
                      .subject = EmailSubject(event, job->name),
                      .body = EmailBody(event, *job, run),
                      .html_body = "",
                      .purpose = event};
      if (Status sent = deps_.mail->Send(ctx, m); !sent) {
        a.error = SanitizeNotifyError(sent.error(), {});
      } else {
        a.status = "succeeded";
      }
    }
    run.notifications.push_back(std::move(a));
  }
  if (n.webhook.enabled &&
      WantsEvent(n.webhook.on_failure, n.webhook.on_success, event) &&
      !AlreadyAttempted(run, "webhook", event)) {
    run.notifications.push_back(SendWebhookNotification(ctx, event, *job, run));
  }
  // A persist failure is only logged. The attempts then stay in memory only, so a later dispatch
  // from stored state may resend.
  if (Status st = deps_.store->UpdateRun(run); !st) {
    Log().Error("notification persist", {{"error", st.error()}, {"run_id", run.id}});
  }
}

NotificationAttempt Service::SendWebhookNotification(const ctx::Context& ctx,
                                                     std::string_view event, const Job& job,
                                                     const Run& run) {
  // The HTTP status stays 0 when no response was received.
  NotificationAttempt a{.channel = "webhook", .event = std::string(event),
                        .attempted_at = Now(), .status = "failed",
                        .http_status = 0, .error = ""};
  if (deps_.webhooks == nullptr) {
    a.error = "Notification webhooks are unavailable.";
    return a;
  }
  Result<notifyhooks::Hook> hook =
      deps_.webhooks->Get(job.notifications.webhook.webhook_id, run.owner_user_id);
  if (!hook) {
    a.error = "Notification webhook not found.";
    return a;
  }
  // The hook's secrets are gathered so that they are redacted from transport and status errors.
  const std::vector<std::string> secret_list = hook->secrets.Values();
  std::vector<std::string_view> secrets(secret_list.begin(), secret_list.end());
  const std::string body = NotifyPayload(event, job, run);
  Result<httpout::Result> answer = notifyhooks::Send(
      ctx, *hook, body, {{"X-Quarvel-Run-ID", run.id}},
      std::chrono::duration_cast<std::chrono::milliseconds>(kWebhookNoticeTimeout),
      notifyhooks::SendPolicy{.public_only = deps_.webhooks_public_only, .lookup = nullptr});
  if (!answer) {
    a.error = SanitizeNotifyError(answer.error(), secrets);
  } else {
    a.http_status = answer->status_code;
    // Only 2xx statuses count as delivered. Any other status becomes an error built from the
    // status and a response snippet, then redacted.
    if (answer->status_code >= 200 && answer->status_code <= 299) {
      a.status = "succeeded";
    } else {
      a.error = SanitizeNotifyError(
          httpout::StatusError(answer->status_code, answer->snippet, secret_list), secrets);
    }
  }
  // The hook's secrets are cleared once the send is done, before the attempt is returned.
  hook->secrets.Clear();
  return a;
}

}  // namespace mirelo::pipelines
