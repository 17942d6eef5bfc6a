// What the saved-Job service needs of the conversion-job service: a seam,
// so tests run Jobs against an engine that blocks or fails on demand.
#ifndef MIRELO_PIPELINES_ENGINE_H_
#define MIRELO_PIPELINES_ENGINE_H_

#include <memory>
#include <optional>
#include <string_view>

#include "encerr/result.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "source/hub.h"
#include "source/spec.h"

namespace mirelo::jobs {
class Service;
}

namespace mirelo::pipelines {

class Engine {
 public:
  virtual ~Engine() = default;
  // Nothing, or the refusal of an output format key.
  virtual Status CheckOutputFormat(std::string_view format) const = 0;
  // Converts (and delivers, when the request names a destination) the
  // conversion job; a completed conversion whose delivery failed comes back
  // without error and with the job's destination_error set.
  virtual jobs::JobOutcome Convert(const jobs::Call& call, std::string_view job_id,
                                   const jobs::ConvertRequest& request) = 0;
  // Resolves, imports and inspects a saved source definition.
  virtual jobs::JobOutcome InspectSaved(const jobs::Call& call, const source::Spec& spec) = 0;
  virtual jobs::JobOutcome InspectURL(const jobs::Call& call, std::string_view url) = 0;
  // Runs a Python script over the job's source.
  virtual jobs::JobOutcome Preprocess(const jobs::Call& call, std::string_view job_id,
                                      std::string_view script, std::string_view filename) = 0;
  // The concrete version a hub source's "latest" stands for; an engine
  // that cannot tell answers nothing and the source runs unpinned.
  virtual std::optional<Result<source::HubResource>> PinHubLatest(const jobs::Call& call,
                                                                  const source::Spec& spec) {
    (void)call;
    (void)spec;
    return std::nullopt;
  }
};

// The conversion-job service as an Engine; it must outlive the result.
std::unique_ptr<Engine> ConversionEngine(jobs::Service& service);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_ENGINE_H_
