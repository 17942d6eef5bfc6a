// The end of a run: the server's unit started and waited for, a start that
// failed explained from systemd's and the journal's records (without
// secrets), and the bootstrap administrator's settings removed once the
// server has created that account.
#ifndef MIRELO_SETUP_SERVICE_H_
#define MIRELO_SETUP_SERVICE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

Status StartQuarvel(const ctx::Context& c, Host& host,
                    std::chrono::nanoseconds ready_timeout, const Paths& paths);
// Always an error: "Quarvel failed to start" with the diagnostic. Stops the
// unit.
encerr::Error StartFailure(const ctx::Context& c, Host& host,
                           const encerr::Error& start_err, const Paths& paths);
// "status=203/EXEC", "status=1 result=timeout", or empty.
std::string FormatSystemdShow(std::string_view output);
// The journal without lines naming the environment file or a secret
// setting, trimmed, at most 12 lines.
std::string SanitizeJournal(std::string_view journal);
Status StripBootstrapAfterStart(Host& host, const Paths& paths);
// Runs the packaged field-sync installer when present; a plain error.
Status EnsureSyncRuntime(const ctx::Context& c, Host& host, const Paths& paths);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_SERVICE_H_
