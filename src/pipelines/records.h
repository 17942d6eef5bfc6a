// The records of saved Jobs and their Runs, and their JSON forms.
//
// A Job is a reusable definition (saved source -> transform -> format ->
// saved destination, on a schedule); each execution is a Run that freezes
// the definition it ran with in its Snapshot. Jobs carry no credentials:
// they name saved sources, destinations and webhooks by id.
//
// Raw JSON members (source_resource, destination_target) are held as the
// text of one JSON value; an empty text means none. Times are UTC.
#ifndef MIRELO_PIPELINES_RECORDS_H_
#define MIRELO_PIPELINES_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "destination/spec.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "timex/timex.h"
#include "transform/operation.h"

namespace mirelo::pipelines {

inline constexpr char kKindConvert[] = "convert";
inline constexpr char kKindSync[] = "sync";

inline constexpr char kTriggerManual[] = "manual";
inline constexpr char kTriggerScheduled[] = "scheduled";
inline constexpr char kTriggerRetry[] = "retry";

inline constexpr char kRunQueued[] = "queued";
inline constexpr char kRunRunning[] = "running";
inline constexpr char kRunSucceeded[] = "succeeded";
inline constexpr char kRunFailed[] = "failed";
inline constexpr char kRunCancelled[] = "cancelled";

struct Schedule {
  std::string kind;      // "interval", "hourly", "daily", "weekly"
  std::string timezone;  // IANA name
  int64_t minute = 0;
  std::optional<int64_t> hour;
  std::string weekday;   // canonical lower-case day name, weekly only
  int64_t interval = 0;  // minutes (interval) or hours (hourly)
  bool operator==(const Schedule&) const = default;
};

struct EmailNotification {
  bool enabled = false;
  bool on_failure = false;
  bool on_success = false;
  std::string address;
  bool operator==(const EmailNotification&) const = default;
};

struct WebhookNotification {
  bool enabled = false;
  bool on_failure = false;
  bool on_success = false;
  std::string webhook_id;
  bool operator==(const WebhookNotification&) const = default;
};

struct Notifications {
  EmailNotification email;
  WebhookNotification webhook;
  bool Active() const { return email.enabled || webhook.enabled; }
  bool operator==(const Notifications&) const = default;
};

// Stage switches; an absent switch includes its stage.
struct PipelineStages {
  std::optional<bool> transform;
  std::optional<bool> convert;
  std::optional<bool> python;
  bool IncludesTransform() const { return transform.value_or(true); }
  bool IncludesConvert() const { return convert.value_or(true); }
  bool IncludesPython() const { return python.value_or(true); }
  bool Empty() const { return !transform && !convert && !python; }
  bool operator==(const PipelineStages&) const = default;
};

// A saved source or destination named by a Job, or a Job that uses one
// (then only id and name are set).
struct Ref {
  std::string id;
  std::string name;
  std::string type;
  bool operator==(const Ref&) const = default;
};

struct RunSummary {
  std::string id;
  std::string status;
  std::string trigger;
  std::string outcome;
  timex::TimePoint queued_at{};
  std::optional<timex::TimePoint> started_at;
  std::optional<timex::TimePoint> finished_at;
  std::optional<int64_t> duration_ms;
};

// The human-readable lines of a Job (review.h).
struct Review {
  std::string source;
  std::string schedule;
  std::string timezone;
  std::vector<std::string> transform;
  std::string python;  // left out of the JSON when empty
  std::string output_fields;
  std::string conversion;
  std::string destination;  // name, then "\n" and the target line if any
  std::string write_mode;   // left out of the JSON when empty
  bool operator==(const Review&) const = default;
};

struct Job {
  std::string id;
  std::string owner_user_id;  // never written to JSON
  std::string name;
  std::string description;
  bool enabled = true;
  std::string kind = kKindConvert;
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
  std::string source_id;
  std::string source_resource;  // raw JSON text
  std::string transform_mode = "manual";
  std::string recipe_id;
  std::string recipe_name;
  std::vector<transform::Operation> operations;
  std::optional<std::vector<std::string>> output_fields;
  std::string transform_sql;
  std::string python_script;
  std::string python_filename;
  std::string output_format;
  std::string target_crs;
  PipelineStages pipeline;
  std::string destination_id;
  std::string destination_target;  // raw JSON text
  Schedule schedule;
  Notifications notifications;
  std::optional<timex::TimePoint> next_run_at;
  // Filled on reads, never stored.
  std::optional<Ref> source;
  std::optional<Ref> destination;
  std::optional<RunSummary> last_run;
  std::optional<Review> review;
};

// A submitted definition (create and update bodies).
struct WriteInput {
  std::string name;
  std::string description;
  std::optional<bool> enabled;
  std::string kind;
  std::string source_id;
  std::string source_resource;  // raw JSON text; empty when absent
  std::string transform_mode;
  std::string recipe_id;
  std::vector<transform::Operation> operations;
  std::optional<std::vector<std::string>> output_fields;
  std::string transform_sql;
  std::string python_script;
  std::string python_filename;
  std::string output_format;
  std::string target_crs;
  PipelineStages pipeline;
  std::string destination_id;
  std::string destination_target;
  Schedule schedule;
  Notifications notifications;
};

// The definition frozen into a Run when it is queued.
struct Snapshot {
  std::string source_id;
  std::string source_name;
  std::string source_type;
  std::string source_resource;
  std::string kind;
  std::string transform_mode;
  std::string recipe_id;
  std::string recipe_name;
  std::vector<transform::Operation> operations;  // empty: written as null
  std::optional<std::vector<std::string>> output_fields;
  std::string transform_sql;
  std::string python_script;
  std::string python_filename;
  std::string output_format;
  std::string target_crs;
  PipelineStages pipeline;
  std::string destination_id;
  std::string destination_name;
  std::string destination_type;
  std::string destination_target;
};

struct RunResult {
  std::string filename;
  std::string format;
  int64_t size = 0;
  std::optional<destination::Result> delivery;
  std::string outcome;
  std::string provider;
  std::string project;
  std::string gpkg;
  std::string direction;
  std::string previous_change_token;
  std::string change_token;
};

struct NotificationAttempt {
  std::string channel;  // "email" or "webhook"
  std::string event;    // "job.failed" or "job.succeeded"
  timex::TimePoint attempted_at{};
  std::string status;   // "succeeded" or "failed"
  int64_t http_status = 0;
  std::string error;
};

struct Run {
  std::string id;
  std::string job_id;
  std::string owner_user_id;  // never written
  std::string trigger;
  std::string status;
  timex::TimePoint queued_at{};
  std::optional<timex::TimePoint> started_at;
  std::optional<timex::TimePoint> finished_at;
  std::optional<int64_t> duration_ms;  // derived
  Snapshot snapshot;
  std::optional<RunResult> result;
  std::optional<encerr::Error> error;
  std::vector<NotificationAttempt> notifications;
  std::string workspace_id;  // never written
};

// "sync" for a kind that trims and lower-cases to it, else "convert".
std::string NormalizeKind(std::string_view kind);
// True for 32 lower-case hexadecimal characters.
bool ValidID(std::string_view id);
// 16 random bytes as 32 lower-case hex characters.
Result<std::string> NewID();

// Whole milliseconds from start to finish, truncated, 0 when negative;
// absent unless both are present.
std::optional<int64_t> DurationMS(const std::optional<timex::TimePoint>& start,
                                  const std::optional<timex::TimePoint>& finish);
// The result's outcome when not blank, else "failed" for a failed Run.
std::string RunOutcome(const Run& run);
RunSummary Summarize(const Run& run);

// "pipeline_not_found" "Job not found." and "run_not_found" "Run not found.".
encerr::Error JobNotFound();
// "invalid_parameter" with the message: most refusals of the definition
// checks.
encerr::Error InvalidParameter(std::string message);
encerr::Error RunNotFound();

nlohmann::json ScheduleToJSON(const Schedule& s);
nlohmann::json NotificationsToJSON(const Notifications& n);
nlohmann::json StagesToJSON(const PipelineStages& p);
nlohmann::json RefToJSON(const Ref& r);
nlohmann::json ReviewToJSON(const Review& r);
nlohmann::json SummaryToJSON(const RunSummary& s);
nlohmann::json JobToJSON(const Job& job);
nlohmann::json SnapshotToJSON(const Snapshot& s);
nlohmann::json ResultToJSON(const RunResult& r);
nlohmann::json AttemptsToJSON(const std::vector<NotificationAttempt>& a);
nlohmann::json RunToJSON(const Run& run);

// Readers: keys match ignoring case, null reads as absent, and a member of
// the wrong JSON type fails with a plain error (callers choose the coded
// error to show).
Result<Schedule> ScheduleFromJSON(const nlohmann::json& v);
Result<Notifications> NotificationsFromJSON(const nlohmann::json& v);
Result<PipelineStages> StagesFromJSON(const nlohmann::json& v);
Result<Snapshot> SnapshotFromJSON(const nlohmann::json& v);
Result<RunResult> ResultFromJSON(const nlohmann::json& v);
Result<std::vector<NotificationAttempt>> AttemptsFromJSON(const nlohmann::json& v);
Result<encerr::Error> ErrorFromJSON(const nlohmann::json& v);
Result<WriteInput> WriteInputFromJSON(const nlohmann::json& v);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_RECORDS_H_
