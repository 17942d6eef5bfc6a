#include <nlohmann/json.hpp>

#include "api/handlers.h"

namespace mirelo::api {

void RegisterSystemHandlers(const Server& server, HandlerMap& handlers) {
  handlers["handleSystem"] = [&server](Request&, Response& res) {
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
  };
}

}  // namespace mirelo::api
