#include "pipelines/notify.h"

#include <ctime>
#include <string>

#include "logx/logx.h"
#include "mail/message.h"
#include "mail/sender.h"
#include "pipelines/service.h"
#include "pipelines/store.h"
#include "redact/redact.h"

namespace mirelo::pipelines {

std::string NotificationEvent(const Run& run) {
  if (run.status == kRunFailed) return "job.failed";
  if (run.status == kRunSucceeded) return "job.succeeded";
  return "";
}

std::string EmailSubject(std::string_view event, std::string_view job_name) {
  return std::string(event == "job.failed" ? "Quarvel Job failed: "
                                           : "Quarvel Job completed: ") +
         std::string(job_name);
}

std::string EmailBody(std::string_view event, const Job& job, const Run& run) {
  const bool failed = event == "job.failed";
  std::string out = "Job: " + job.name + "\n";
  out += std::string("Status: ") + (failed ? "Failed" : "Succeeded") + "\n";
  if (run.finished_at) {
    std::time_t t = std::chrono::system_clock::to_time_t(*run.finished_at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    out += std::string("Time: ") + buf + " UTC\n";
  }
  out += "Run ID: " + run.id + "\n";
  if (failed && run.error) {
    out += "Error: " + redact::Redact(run.error->message(), {}) + "\n";
  }
  return out;
}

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
  Result<Job> job = deps_.store->Get(run.job_id, run.owner_user_id);
  if (!job) {
    Log().Error("notification job load",
                {{"error", job.error()}, {"run_id", run.id}});
    return;
  }
  const Notifications& n = job->notifications;
  if (!n.Active()) return;
  if (n.email.enabled && WantsEvent(n.email.on_failure, n.email.on_success, event) &&
      !AlreadyAttempted(run, "email", event)) {
    NotificationAttempt a{.channel = "email", .event = event,
                          .attempted_at = Now(), .status = "failed",
                          .http_status = 0, .error = ""};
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
    // No notification-webhook store is wired in this build.
    run.notifications.push_back(NotificationAttempt{
        .channel = "webhook", .event = event, .attempted_at = Now(),
        .status = "failed", .http_status = 0,
        .error = "Notification webhooks are unavailable."});
  }
  if (Status st = deps_.store->UpdateRun(run); !st) {
    Log().Error("notification persist", {{"error", st.error()}, {"run_id", run.id}});
  }
}

}  // namespace mirelo::pipelines
