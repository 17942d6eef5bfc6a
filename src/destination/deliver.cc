#include "destination/deliver.h"

#include <vector>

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

mirelo::Result<Result> DeliverTo(const ctx::Context& /*ctx*/, const Spec* spec,
                                 const Secrets& /*secrets*/, const Input& /*input*/) {
  if (spec == nullptr || IsBlank(spec->type) || spec->type == "download") {
    Result r;
    r.type = "download";
    return r;
  }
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

mirelo::Result<ProbeResult> Probe(const ctx::Context& /*ctx*/, const Spec& spec,
                                  const Secrets& /*secrets*/, const Input& /*input*/) {
  return Fail(Unavailable(spec.type.empty() ? "download" : spec.type));
}

}  // namespace mirelo::destination
