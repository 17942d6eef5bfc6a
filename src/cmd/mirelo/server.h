// A server run: the frame around the start-up sequence.
#ifndef MIRELO_CMD_MIRELO_SERVER_H_
#define MIRELO_CMD_MIRELO_SERVER_H_

namespace mirelo::cmd {

// Applies the environment files, reads the configuration, installs the
// JSON-lines logger as the process default, starts the server and serves
// until SIGINT or SIGTERM ("shutting down", status 0) or until the listener
// fails ("http server", status 1). Failures before serving are logged and
// give status 1: "config file" and "config" through the text logger on
// standard error.
int RunServer();

struct GoogleEndpoints;
// The same with Google's endpoints replaced (test servers only).
int RunServerWith(const GoogleEndpoints& google);

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_SERVER_H_
