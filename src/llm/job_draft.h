// What a Job description is compiled from and into: the request sent to
// the model (the description and the owner's catalogues of saved sources
// and destinations) and the draft it answers. The draft is a proposal
// only; the saved-Job service checks every part of it.
#ifndef MIRELO_LLM_JOB_DRAFT_H_
#define MIRELO_LLM_JOB_DRAFT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::llm {

// One saved source or destination as the model sees it: never credentials.
struct CatalogItem {
  std::string id;
  std::string name;
  std::string type;
  std::string url;  // left out of the JSON when empty
};

struct JobCompileRequest {
  std::string prompt;
  std::string default_timezone;
  std::vector<CatalogItem> sources;
  std::vector<CatalogItem> destinations;
  // Empty: the parser's defaults.
  std::vector<std::string> supported_operations;
  std::vector<std::string> schedule_kinds;
  std::string output_formats_note;
};

struct JobSourceDraft {
  std::string id;
  std::string name;
  std::string new_url;
  std::string new_name;
  std::string resource_key;
  std::string type;
};

struct JobDestDraft {
  std::string id;
  std::string name;
  std::string schema;
  std::string dataset;
  std::string table;
  std::string key;
  std::string remote_path;
  std::string workspace;
  std::string store;
  std::string layer;
  std::string source_layer;
  std::string title;
  std::string resource_name;
  std::string category_id;
  std::string permission_mode;
  std::string write_mode;
  std::optional<bool> write_mode_specified;
};

struct JobScheduleDraft {
  std::string kind;
  std::string timezone;
  int64_t minute = 0;
  std::optional<int64_t> hour;  // absent is not hour 0
  std::string weekday;
  int64_t interval = 0;
};

struct JobDraft {
  std::string name;
  std::optional<JobSourceDraft> source;
  std::optional<JobDestDraft> destination;
  std::vector<transform::Operation> operations;
  std::vector<std::string> exclude_columns;
  std::optional<std::vector<std::string>> keep_columns;
  std::string output_format;
  std::string target_crs;
  JobScheduleDraft schedule;
  std::vector<std::string> unresolved;
};

// The request as the JSON text sent to the model (keys in the documented
// order, url left out when empty).
std::string EncodeJobCompileRequest(const JobCompileRequest& req);
// Reads a model answer leniently: keys without regard to case, unknown keys
// ignored, a wrongly typed value fails with a plain error.
Result<JobDraft> DecodeJobDraft(std::string_view json_text);

}  // namespace mirelo::llm

#endif  // MIRELO_LLM_JOB_DRAFT_H_
