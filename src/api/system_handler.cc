#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/handlers.h"

namespace mirelo::api {
namespace {

// The report's text, built at the first request: everything in it comes
// from the GDAL runtime (started before serving) and the configuration, so
// it cannot change while the server runs, and rebuilding and serialising
// it cost most of each call.
struct CachedReport {
  std::once_flag once;
  Response answer;
};

void BuildReport(const Server& server, Response& res) {
  const Services& services = server.services();
  nlohmann::json report = services.system_report ? services.system_report()
                                                 : nlohmann::json::object();
  if (!report.is_object()) report = nlohmann::json::object();
  const std::string deployment =
      server.options().deployment.empty() ? "onsite" : server.options().deployment;
  // Visitors sign themselves up only on the shared service.
  report["features"]["self_signup"] = deployment == "shared";
  report["deployment"] = deployment;
  res.WriteJSON(200, report);
}

}  // namespace

void RegisterSystemHandlers(const Server& server, HandlerMap& handlers) {
  auto cached = std::make_shared<CachedReport>();
  handlers["handleSystem"] = [&server, cached](Request&, Response& res) {
    std::call_once(cached->once, [&] { BuildReport(server, cached->answer); });
    res.status = cached->answer.status;
    res.headers.Set("Content-Type", cached->answer.headers.Get("Content-Type"));
    res.body = cached->answer.body;
    res.file_path.clear();
  };
}

}  // namespace mirelo::api
