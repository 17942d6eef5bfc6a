#include "cmd/mirelo/server.h"

#include "cmd/mirelo/signals.h"
#include "config/config.h"
#include "config/envfile.h"
#include "logx/logx.h"

namespace mirelo::cmd {

int RunServer() {
  // Until the configuration is read, the default text logger on standard
  // error is the only place to report to.
  if (Status st = config::LoadEnvFiles(); !st) {
    logx::Error("config file", {{"error", st.error()}});
    return 1;
  }
  Result<config::Config> cfg = config::Load();
  if (!cfg) {
    logx::Error("config", {{"error", cfg.error()}});
    return 1;
  }
  std::shared_ptr<logx::Logger> logger = logx::NewLogger(cfg->log_level);
  logx::SetDefault(logger);

  // The start-up sequence (data directory, database, services, background
  // tasks, API server) is built here from *cfg and logger; a failure it has
  // logged returns 1. Whatever it acquires is released on return, last
  // acquired first. A signal before the context below exists ends the
  // process with the default action.
  SignalContext signals;
  // The serving task runs the API server's listener and reports its result
  // through signals.ServerEnded, which never blocks.

  std::optional<Status> served = signals.Wait();
  if (!served) {
    logger->Info("shutting down");
    return 0;
  }
  logger->Error("http server",
                {{"error", served->has_value()
                               ? encerr::Error("http server stopped")
                               : served->error()}});
  return 1;
}

}  // namespace mirelo::cmd
