// The conversion job record as kept in memory and in job.json, and the two
// views other parts of the server read: the public view the JSON API shows
// and the dataset view of previews and transforms.
#ifndef MIRELO_JOBS_JOB_H_
#define MIRELO_JOBS_JOB_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dataset/info.h"
#include "dataset/origin.h"
#include "destination/spec.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "gdal/inspection.h"
#include "timex/timex.h"

namespace mirelo::jobs {

inline constexpr char kStatusUploaded[] = "uploaded";
inline constexpr char kStatusInspecting[] = "inspecting";
inline constexpr char kStatusProcessing[] = "processing";
inline constexpr char kStatusCompleted[] = "completed";
inline constexpr char kStatusFailed[] = "failed";

inline constexpr char kOpInspect[] = "inspect";
inline constexpr char kOpValidate[] = "validate";
inline constexpr char kOpConvert[] = "convert";
inline constexpr char kOpReproject[] = "reproject";

// The result file in the job's output directory.
struct Output {
  std::string filename;
  std::string format;  // output driver id
  int64_t size = 0;
  bool operator==(const Output&) const = default;
};

struct PythonTransform {
  std::string script;
  std::string filename;
  bool operator==(const PythonTransform&) const = default;
};

// The stored transform of a job's workspace.
struct WorkspaceTransform {
  std::vector<std::string> layers;
  std::optional<std::vector<std::string>> keep_columns;
  std::string operations;  // JSON array text; empty for none
  std::string sql;
  std::optional<PythonTransform> python;
  // True without SQL, Python script, column selection and operations.
  bool Empty() const;
  bool operator==(const WorkspaceTransform&) const = default;
};

struct PreprocessRun {
  std::string filename;
  std::string stdout_text;
  std::string stderr_text;
  int64_t duration_ms = 0;
  bool operator==(const PreprocessRun&) const = default;
};

// A conversion request, as stored under "request".
struct ConvertRequest {
  std::string output_format;
  std::string target_crs;
  std::vector<std::string> layers;
  // Absent and empty differ: an empty list keeps no column.
  std::optional<std::vector<std::string>> keep_columns;
  std::string operations;  // JSON array text of transformation operations
  std::string sql;
  std::optional<destination::Spec> destination;
  bool operator==(const ConvertRequest&) const = default;
};
nlohmann::json RequestToJSON(const ConvertRequest& r);
// Reads a request as stored or as a client sent it (keys match ignoring
// case); a value of the wrong type is "invalid_parameter".
Result<ConvertRequest> RequestFromJSON(const nlohmann::json& value);

// One conversion job. The service keeps one shared record per job; fields
// are changed only by the service, under the record's lock (mu).
struct Job {
  std::string id;
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
  std::string status;
  std::string operation;
  std::optional<dataset::Info> input;
  std::optional<gdal::Inspection> inspection;
  std::optional<ConvertRequest> request;
  std::optional<Output> output;
  std::vector<gdal::Issue> warnings;
  std::optional<encerr::Error> error;
  std::string dir;
  std::string upload_path;
  std::string source_path;
  std::string output_path;
  dataset::Origin origin;
  std::string ai_import;  // JSON object text; empty for none
  std::optional<PreprocessRun> preprocess;
  std::string owner_user_id;
  std::string anon_session_hash;
  std::optional<destination::Spec> destination;
  std::optional<destination::Result> delivery;
  std::optional<encerr::Error> destination_error;
  std::string preview_crs;
  std::optional<WorkspaceTransform> workspace_transform;

  // Guards the fields while one is changed or the record is read whole
  // (persisting, the views). Copies share it.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // Held across one whole operation on the job (conversion, delivery,
  // preview, plan change) so that operations on one job never interleave.
  std::shared_ptr<std::mutex> op_mu = std::make_shared<std::mutex>();

  // The inspection's dataset type; empty without an inspection.
  std::string DatasetType() const;
};

// job.json: keys in the stored order, empty values left out (origin always
// written).
nlohmann::json JobToJSON(const Job& job);
// The text of job.json: the members in the stored order, two-space indent.
// Throws nlohmann's type_error on text that is not valid UTF-8.
std::string JobFileText(const Job& job);
// Reads job.json back; any type mismatch is an error.
Result<Job> JobFromJSON(const nlohmann::json& value);

// The view the JSON API returns for a job.
nlohmann::json PublicJSON(const Job& job);
// The job's dataset as previews and transforms see it.
dataset::Dataset DatasetOf(const Job& job);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_JOB_H_
