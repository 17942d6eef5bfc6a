#include "cmd/mirelo/server.h"

#include "api/server.h"
#include "cmd/mirelo/signals.h"
#include "cmd/mirelo/startup.h"
#include "config/config.h"
#include "config/envfile.h"
#include "logx/logx.h"

namespace mirelo::cmd {

int RunServer() { return RunServerWith(GoogleEndpoints{}); }

int RunServerWith(const GoogleEndpoints& google) {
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

  // Whatever the sequence acquired is released when this returns, last
  // acquired first.
  std::unique_ptr<Started> started = StartUp(*cfg, logger, google);
  if (!started) return 1;
  SignalContext& signals = started->signals();

  // The serving task: a listener that cannot bind reports at once; the
  // server's own threads serve until the process ends.
  if (Status st = started->server().Start(); !st) {
    signals.ServerEnded(std::move(st));
  }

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
