/*
 * Adapts a jobs::Service to the pipelines Engine interface. Each override forwards to the matching
 * service call. The service is held by reference, so it must outlive the engine ConversionEngine
 * returns. Convert fills the service's two extra arguments with an empty string and a null
 * pointer. The spec-taking calls pass the spec's address.
 */
#include "jobs/service.h"
#include "pipelines/engine.h"

namespace mirelo::pipelines {

namespace {

class ConversionServiceEngine final : public Engine {
 public:
  explicit ConversionServiceEngine(jobs::Service& svc) : svc_(svc) {}

  Status CheckOutputFormat(std::string_view format) const override {
    return svc_.CheckOutputFormat(format);
  }
  jobs::JobOutcome Convert(const jobs::Call& call, std::string_view job_id,
                           const jobs::ConvertRequest& request) override {
    return svc_.Convert(call, job_id, "", nullptr, request);
  }
  jobs::JobOutcome InspectSaved(const jobs::Call& call, const source::Spec& spec) override {
    return svc_.InspectSaved(call, &spec);
  }
  jobs::JobOutcome InspectURL(const jobs::Call& call, std::string_view url) override {
    return svc_.InspectURL(call, url);
  }
  jobs::JobOutcome Preprocess(const jobs::Call& call, std::string_view job_id,
                              std::string_view script, std::string_view filename) override {
    return svc_.Preprocess(call, job_id, script, filename);
  }
  std::optional<Result<source::HubResource>> PinHubLatest(const jobs::Call& call,
                                                          const source::Spec& spec) override {
    return svc_.PinHubLatest(call, &spec);
  }

 private:
  // Not owned; the caller keeps the service alive.
  jobs::Service& svc_;
};

}  // namespace

// The only way to obtain this engine, since the class itself lives in an unnamed namespace.
std::unique_ptr<Engine> ConversionEngine(jobs::Service& service) {
  return std::make_unique<ConversionServiceEngine>(service);
}

}  // namespace mirelo::pipelines
