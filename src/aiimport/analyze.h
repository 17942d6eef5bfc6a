// What happens before the model sees a file: a cheap test of whether the
// file is text at all, a bounded and representative sample of it, and the
// one model request that turns the sample into a checked plan. Also the
// plan's public account (provenance) and the record a job stores.
//
// Neither the sample nor any file content is logged here.
#ifndef MIRELO_AIIMPORT_ANALYZE_H_
#define MIRELO_AIIMPORT_ANALYZE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "aiimport/plan.h"
#include "ctx/context.h"
#include "encerr/result.h"
#include "llm/client.h"

namespace mirelo::aiimport {

inline constexpr size_t kTextProbeBytes = 512;
inline constexpr size_t kSampleReadBytes = 65536;
inline constexpr size_t kSampleHeadBytes = 16384;
inline constexpr size_t kSampleTailBytes = 2048;

struct Sample {
  std::string text;
  int64_t bytes = 0;
  bool truncated = false;
};

struct SampleMeta {
  std::string filename;
  std::string url_path;
  std::string content_type;
  int64_t content_length = 0;
  int64_t size = 0;
};

// False for archives, images, databases, PDFs, NUL bytes and empty files.
bool LooksTextual(std::string_view data);
// False as well when the file cannot be read.
bool LooksTextualFile(const std::string& path);

// At most about 18 KiB of the file whatever its size: the whole of a small
// file, whole JSON items from the head of a large one, or a cleanly cut head
// plus the last 2,048 bytes.
Result<Sample> SampleFile(const std::string& path, const SampleMeta& meta);
// The sample of bytes already read; all_read says they are the whole file.
Sample BuildSample(std::string_view data, bool all_read);

// The user message sent with a sample.
std::string AnalyzeRequestJSON(const Sample& sample, const SampleMeta& meta);
std::string_view ImportAnalyzerPrompt();

class Analyzer {
 public:
  explicit Analyzer(std::shared_ptr<const llm::Completer> completer)
      : completer_(std::move(completer)) {}
  bool Enabled() const { return llm::Enabled(completer_.get()); }
  // "llm_disabled", "llm_failed" {cause}, or the plan reader's refusals.
  Result<Plan> Analyze(const ctx::Context& c, const Sample& sample, const SampleMeta& meta) const;

 private:
  std::shared_ptr<const llm::Completer> completer_;
};

struct Provenance {
  bool used = true;
  std::string status;
  int plan_version = 0;
  std::string description;
  std::vector<std::string> summary;
  std::vector<std::string> operations;
  std::string output_kind;
  std::string content_type;
  int64_t sample_bytes = 0;
  bool sample_truncated = false;
};

// The public account of a plan: status "planned", description (or a
// default chosen from the operations), summary lines and operation names.
Provenance Public(const Plan& plan);
std::vector<std::string> Summary(const Plan& plan);
nlohmann::json ProvenanceToJSON(const Provenance& p);

// What a job stores under "ai_import": the provenance with the plan.
struct Record {
  Provenance provenance;
  Plan plan;
};
nlohmann::json RecordToJSON(const Record& r);
Result<Record> RecordFromJSON(const nlohmann::json& value);

}  // namespace mirelo::aiimport

#endif  // MIRELO_AIIMPORT_ANALYZE_H_
