#include "destination/deliver.h"

#include <array>
#include <string_view>
#include <vector>

#include "destination/sftp.h"
#include "destination/webhook.h"
#include "encerr/error.h"
#include "logx/logx.h"

namespace mirelo::destination {
namespace {

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      return false;
    }
  }
  return true;
}

using TestFn = mirelo::Result<ProbeResult> (*)(const ctx::Context&, const Spec&,
                                                const Secrets&, const Input&);

struct TestableKind {
  std::string_view key;
  TestFn test;  // null: the kind's test comes with its delivery
};

// Every kind but download and the unknown ones can be tested.
constexpr std::array<TestableKind, 15> kTestableKinds{{
    {"s3", nullptr},       {"sftp", ProbeSFTP},       {"postgis", nullptr},
    {"sqlserver", nullptr}, {"mysql", nullptr},   {"oracle", nullptr},
    {"snowflake", nullptr}, {"webhook", ProbeWebhook}, {"azureblob", nullptr},
    {"bigquery", nullptr}, {"duckdb", nullptr},   {"gdrive", nullptr},
    {"geonode", nullptr},  {"geoserver", nullptr}, {"hub", nullptr},
}};

mirelo::Result<Result> DeliverTo(const ctx::Context& ctx, const Spec* spec,
                                 const Secrets& secrets, const Input& input) {
  if (spec == nullptr || IsBlank(spec->type) || spec->type == "download") {
    Result r;
    r.type = "download";
    return r;
  }
  if (spec->type == "sftp") return DeliverSFTP(ctx, *spec, secrets, input);
  if (spec->type == "webhook") return DeliverWebhook(ctx, *spec, secrets, input);
  // Each kind's delivery plugs in here with its connector; until then a
  // known kind is as unavailable as an unknown one.
  return Fail(Unavailable(spec->type));
}

}  // namespace

mirelo::Result<Result> Deliver(const ctx::Context& ctx, const Spec* spec,
                               const Secrets& secrets, const Input& input) {
  const std::string type =
      (spec == nullptr || IsBlank(spec->type)) ? "download" : spec->type;
  if (input.log) input.log->Info("destination delivery started", {{"type", type}});
  auto out = DeliverTo(ctx, spec, secrets, input);
  if (!input.log) return out;
  if (!out) {
    std::vector<logx::Attr> attrs{{"type", type}};
    if (auto coded = encerr::As(out.error())) attrs.emplace_back("code", coded->code());
    input.log->Log(logx::Level::kWarn, "destination delivery failed", attrs);
    return out;
  }
  std::vector<logx::Attr> attrs{{"type", type}};
  if (!out->filename.empty()) attrs.emplace_back("filename", out->filename);
  if (type == "gdrive" && !IsBlank(out->key)) attrs.emplace_back("file_id", out->key);
  input.log->Log(logx::Level::kInfo, "destination delivery succeeded", attrs);
  return out;
}

mirelo::Result<ProbeResult> Probe(const ctx::Context& ctx, const Spec* spec,
                                  const Secrets& secrets, const Input& input) {
  if (spec == nullptr || IsBlank(spec->type) || spec->type == "download") {
    return Fail(encerr::Error::New("invalid_destination", "Download cannot be tested."));
  }
  for (const TestableKind& kind : kTestableKinds) {
    if (spec->type != kind.key) continue;
    if (kind.test == nullptr) break;
    return kind.test(ctx, *spec, secrets, input);
  }
  return Fail(Unavailable(spec->type));
}

}  // namespace mirelo::destination
