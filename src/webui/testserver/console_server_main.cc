// quarvel_console_server: the JSON API server with the embedded console and
// the accounts service over a fresh data directory, for the browser tests.
//
// Environment: MIRELO_LISTEN_ADDR (default 127.0.0.1:0), MIRELO_DATA_DIR
// (required), MIRELO_DEPLOYMENT, MIRELO_BOOTSTRAP_ADMIN_USERNAME,
// MIRELO_BOOTSTRAP_ADMIN_PASSWORD, MIRELO_BOOTSTRAP_ADMIN_NAME. Prints
// "listening <addr>" once serving; stops on SIGINT, SIGTERM or when
// standard input closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/auth_accounts.h"
#include "api/pages.h"
#include "api/server.h"
#include "appdb/db.h"
#include "auth/service.h"
#include "webui/webui.h"

namespace {

std::string Env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Maps a console path onto the embedded tree: an exact file gives its bytes and content type, a
// path with files below it gives an entry whose third field is true and whose data is empty, and
// anything else gives nullopt.
std::optional<mirelo::api::ConsoleFile> Lookup(std::string_view path) {
  if (const auto* f = mirelo::webui::Find(path)) {
    return mirelo::api::ConsoleFile{f->data, f->content_type};
  }
  if (mirelo::webui::IsDir(path)) return mirelo::api::ConsoleFile{{}, {}, true};
  return std::nullopt;
}

// Prints "what: why" on standard error and returns the exit status 1, which main returns as its
// own.
int Fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace mirelo;
  std::string data_dir = Env("MIRELO_DATA_DIR");
  if (data_dir.empty()) return Fail("MIRELO_DATA_DIR", "required");

  auto db = appdb::DB::Open(data_dir);
  if (!db) return Fail("database", db.error().Text());
  // The accounts service is built on the database's SQL handle, so the database must open first;
  // sessions last 24 hours.
  auto service = auth::Service::New((*db)->SQL(), {.session_ttl = std::chrono::hours(24)});
  if (!service) return Fail("accounts", service.error().Text());
  auth::BootstrapSettings boot{Env("MIRELO_BOOTSTRAP_ADMIN_USERNAME"),
                               Env("MIRELO_BOOTSTRAP_ADMIN_PASSWORD"),
                               Env("MIRELO_BOOTSTRAP_ADMIN_NAME")};
  // The admin is bootstrapped only when a username is set, and the superadmin grants are applied
  // only after that succeeds.
  if (!boot.username.empty()) {
    auto admin = (*service)->BootstrapAdmin(boot, false, nullptr);
    if (!admin) return Fail("bootstrap admin", admin.error().Text());
    auto grants = (*service)->ApplySuperAdminGrants({}, nullptr);
    if (!grants) return Fail("superadmin", grants.error().Text());
  }
  api::AuthAccounts accounts(**service);

  api::Options opts;
  opts.listen_addr = Env("MIRELO_LISTEN_ADDR", "127.0.0.1:0");
  opts.deployment = Env("MIRELO_DEPLOYMENT");
  api::Services services;
  services.accounts = &accounts;
  api::Server server(opts, services);
  server.SetConsole(api::ConsoleHandler(server, {.tree = Lookup}));

  // SIGINT and SIGTERM are blocked before Start, so threads started later inherit the mask and the
  // sigwait below is the only receiver of both.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto started = server.Start();
  if (!started) return Fail("http server", started.error().Text());
  // With the default port 0, BoundAddr reports the port actually chosen; the flush makes the line
  // reach a piped reader at once.
  std::printf("listening %s\n", server.BoundAddr().c_str());
  std::fflush(stdout);

  // read returns 0 at end of input and a negative value on error; either ends the loop, and the
  // watcher then sends SIGTERM to its own process to wake sigwait.
  std::thread stdin_watch([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  // _Exit skips destructors and atexit handlers, so the detached watcher, possibly still blocked
  // in read, is never joined.
  std::_Exit(0);
}
