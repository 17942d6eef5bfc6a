// Imports from a URL into a new conversion job, and AI Import of a URL or a
// job (answered as not configured: this server has no language-model
// client).
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "jobs/identity.h"
#include "jobs/service.h"
#include "source/spec.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

Result<std::string> TrimmedText(const nlohmann::json& body, std::string_view key) {
  std::string out;
  if (!TextField(body, key, &out)) return Fail(UnreadableJSON());
  return std::string(strx::TrimSpace(out));
}

// The url attribute of a failure: the returned job's origin, safe form.
std::string OriginURL(const jobs::JobOutcome& out) {
  if (!out.job) return "";
  return jobs::Service::Snapshot(*out.job).origin.Public().url;
}

class ImportHandlers {
 public:
  explicit ImportHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (ImportHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleImportURL", &ImportHandlers::ImportURL);
    bind("handleImportURLAI", &ImportHandlers::ImportURLAI);
  }

 private:
  void LogFailure(std::string_view message, const encerr::Error& err, std::string url) const {
    nlohmann::json attrs = nlohmann::json::object();
    if (auto coded = encerr::As(err)) {
      attrs["code"] = coded->code();
      attrs["url"] = std::move(url);
    } else {
      attrs["error"] = err.Text();
    }
    server_.Log("warn", message, attrs);
  }

  Status ImportURL(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
    if (!body.is_object()) return Fail(UnreadableJSON());
    MIRELO_ASSIGN_OR_RETURN(std::string url, TrimmedText(body, "url"));
    MIRELO_ASSIGN_OR_RETURN(std::string source_id, TrimmedText(body, "source_id"));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    if (!source_id.empty()) {
      // A saved reference: the caller's saved URL source, with no
      // selection of its own.
      const source::Spec ref{.type = "url", .source_id = source_id, .configuration = ""};
      out = svc->InspectSaved(CallOf(req), &ref);
    } else {
      out = svc->InspectURL(CallOf(req), url);
    }
    if (out.error) LogFailure("url import failed", *out.error, OriginURL(out));
    WriteOutcome(res, out);
    return Ok();
  }

  Status ImportURLAI(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit, true));
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    if (body.is_null()) body = nlohmann::json::object();
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "url"));
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "source_id"));
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "job_id"));
    jobs::JobOutcome out;
    out.error = encerr::Error::New("llm_disabled", "AI Import is not configured.");
    LogFailure("url AI import analysis failed", *out.error, OriginURL(out));
    WriteOutcome(res, out);
    return Ok();
  }

  const Server& server_;
};

}  // namespace

void RegisterImportHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<ImportHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
