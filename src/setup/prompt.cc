/*
 * Asks the setup questions and gathers the answers. IOPrompter reads lines from a raw file
 * descriptor through its own buffer and writes prompts to an ostream. On a terminal it hides typed
 * secrets with NoEcho, which turns echo back on at scope exit or on SIGINT and SIGTERM. Collect
 * walks the questionnaire through the Prompter interface in a fixed order: hostname,
 * administrator, GDAL engine, Raster Preview, TLS, SMTP, Google Drive. It starts from the preset
 * answers and the detected State and stops at the first failed read or refused reply.
 */
#include "setup/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/parse.h"
#include "setup/errors.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

// The terminal state to put back when a signal arrives while echo is off.
// Only one secret is read at a time.
volatile sig_atomic_t g_echo_fd = -1;
// The NoEcho constructor saves this and the signal handler reads it. Because it is a single
// global, a second NoEcho alive at the same time would overwrite it.
termios g_saved_termios;

// Restores the terminal, resets the signal to its default action, and raises it again, so the
// process ends as that signal normally ends it.
void RestoreEchoAndDie(int sig) {
  if (g_echo_fd >= 0) tcsetattr(g_echo_fd, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off on fd for its lifetime, with SIGINT and SIGTERM restoring it.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    // When fd is not a terminal, tcgetattr fails and nothing changes: no handlers are installed,
    // g_echo_fd stays -1, and the destructor does nothing.
    if (tcgetattr(fd, &g_saved_termios) != 0) return;
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction act {};
    act.sa_handler = RestoreEchoAndDie;
    sigemptyset(&act.sa_mask);
    // g_echo_fd and the handlers are set before echo goes off, so a signal that arrives right
    // afterwards still restores the terminal.
    g_echo_fd = fd;
    sigaction(SIGINT, &act, &old_int_);
    sigaction(SIGTERM, &act, &old_term_);
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    // The destructor is keyed on g_echo_fd rather than active_, so the old handlers go back even
    // when turning echo off failed.
    if (g_echo_fd < 0) return;
    tcsetattr(fd_, TCSAFLUSH, &g_saved_termios);
    g_echo_fd = -1;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

IOPrompter::IOPrompter(int in_fd, std::ostream& out)
    : in_fd_(in_fd), out_(out) {}

// Serves lines from buffer_ and pos_ and reads another chunk only when no newline remains, so
// bytes left over from one read answer later prompts. The newline is removed but a '\r' is kept.
// Example: after a read of "a", newline, "b", the first call gives "a". The next call appends "b",
// hits end of input and returns "b". The call after that fails with "EOF". An empty line still
// returns "".
Result<std::string> IOPrompter::ReadLine() {
  std::string line;
  bool got = false;
  for (;;) {
    if (pos_ < buffer_.size()) {
      std::string::size_type nl = buffer_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.append(buffer_, pos_, nl - pos_);
        pos_ = nl + 1;
        return line;
      }
      line.append(buffer_, pos_, std::string::npos);
      got = true;
      pos_ = buffer_.size();
    }
    if (eof_) break;
    char chunk[4096];
    ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    // Interrupted reads are retried. Any other read error fails only when nothing was collected;
    // otherwise the partial line is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!got)
        return Fail(
            encerr::Error(std::string("read: ") + std::strerror(errno)));
      break;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buffer_.assign(chunk, static_cast<size_t>(n));
    pos_ = 0;
  }
  if (!got && line.empty()) return Fail(encerr::Error("EOF"));
  return line;
}

Result<std::string> IOPrompter::Line(const std::string& label,
                                     const std::string& fallback) {
  // The fallback is shown in brackets and taken for a blank reply, so answering nothing cannot
  // clear a default. Replies are trimmed.
  if (!fallback.empty()) {
    out_ << label << " [" << fallback << "]: ";
  } else {
    out_ << label << " ";
  }
  out_.flush();
  Result<std::string> reply = ReadLine();
  if (!reply) return reply;
  std::string trimmed = strx::Trim(*reply);
  return trimmed.empty() ? fallback : trimmed;
}

Result<std::string> IOPrompter::Secret(const std::string& label) {
  if (secret_reader) return secret_reader(label);
  if (isatty(in_fd_)) {
    Result<std::string> reply;
    {
      // Echo goes off before the question shows, so that a reply typed as
      // soon as it appears is never echoed nor flushed away.
      NoEcho quiet(in_fd_);
      out_ << label << " ";
      out_.flush();
      reply = ReadLine();
    }
    // The newline is printed after echo is back, because the Enter the user pressed was not
    // echoed.
    out_ << "\n";
    out_.flush();
    if (!reply) return reply;
    // Strips any '\r' left by a CRLF line end; everything else is kept exactly.
    std::string v = *reply;
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  }
  out_ << label << " ";
  out_.flush();
  Result<std::string> reply = ReadLine();
  if (!reply) return reply;
  // Only the line end goes: spaces belong to the password.
  std::string v = *reply;
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
  return v;
}

Result<bool> IOPrompter::Confirm(const std::string& label, bool fallback) {
  out_ << label << " " << (fallback ? "[Y/n]" : "[y/N]") << " ";
  out_.flush();
  Result<std::string> reply = ReadLine();
  if (!reply) return Fail(reply.error());
  // The match is case-insensitive. Any other reply, a blank one included, takes the fallback, so
  // "maybe" counts as the default.
  std::string v = strx::Lower(strx::TrimSpace(*reply));
  if (v == "y" || v == "yes") return true;
  if (v == "n" || v == "no") return false;
  return fallback;
}

void IOPrompter::Print(std::string_view text) {
  out_ << text;
  out_.flush();
}

Result<SMTPConfig> CollectSMTP(Prompter& p) {
  SMTPConfig s;
  Result<std::string> v = p.Line("SMTP host:", "");
  if (!v) return Fail(v.error());
  s.host = *v;
  v = p.Line("SMTP port:", "587");
  if (!v) return Fail(v.error());
  // The range check keeps the cast to int from overflowing, so for example "99999999999" is
  // refused as invalid.
  Result<int64_t> port = config::ParseInt(strx::TrimSpace(*v));
  if (!port || *port < INT32_MIN || *port > INT32_MAX) {
    return Fail(ComponentError(kAdminComponent, "SMTP port is invalid"));
  }
  s.port = static_cast<int>(*port);
  v = p.Line("SMTP username:", "");
  if (!v) return Fail(v.error());
  s.username = *v;
  v = p.Secret("SMTP password:");
  if (!v) return Fail(v.error());
  s.password = *v;
  v = p.Line("SMTP TLS mode (starttls, tls, none):", "starttls");
  if (!v) return Fail(v.error());
  s.tls_mode = strx::Lower(strx::TrimSpace(*v));
  v = p.Line("SMTP From address:", "");
  if (!v) return Fail(v.error());
  s.from = *v;
  v = p.Line("SMTP From name:", "Quarvel");
  if (!v) return Fail(v.error());
  s.from_name = *v;
  Status ok = ValidateSMTP(s.host, s.port, s.username, s.password, s.tls_mode,
                           s.from, s.from_name);
  if (!ok) return Fail(ok.error());
  return s;
}

Result<GoogleConfig> CollectGoogle(Prompter& p, const std::string& hostname) {
  // The callback URI is shown before the questions so that it can be registered first.
  p.Print(
      "Add this exact URI to the Google OAuth client's Authorized Redirect "
      "URIs:\n" +
      GoogleDriveCallbackURL(hostname) + "\n");
  GoogleConfig g;
  Result<std::string> v = p.Line("Google OAuth Client ID:", "");
  if (!v) return Fail(v.error());
  g.client_id = strx::Trim(*v);
  v = p.Secret("Google OAuth Client Secret:");
  if (!v) return Fail(v.error());
  g.client_secret = *v;
  // Fails when Configured reports the pair unusable; the secret itself is kept untrimmed.
  if (!g.Configured()) {
    return Fail(ComponentError(
        kAdminComponent,
        "Google Drive OAuth requires both client ID and client secret"));
  }
  return g;
}

Result<Answers> Collect(Prompter& p, const State& state,
                        const Answers& preset) {
  Answers a = preset;
  // A preset hostname wins; the detected one is offered only when the preset is empty.
  std::string host_default = a.hostname;
  if (!state.hostname.empty() && preset.hostname.empty())
    host_default = state.hostname;

  Result<std::string> reply = p.Line("Quarvel hostname:", host_default);
  if (!reply) return Fail(reply.error());
  Result<std::string> host = NormalizeHostname(*reply);
  if (!host) return Fail(ComponentError("Hostname invalid", host.error()));
  a.hostname = *host;
  p.Print("MIRELO_PUBLIC_URL=" + PublicURL(a.hostname) + "\n");

  auto env_value = [&state](const char* key) {
    auto it = state.env.find(key);
    return it == state.env.end() ? std::string() : it->second;
  };
  if (state.users_exist) {
    p.Print("Administrator already exists; it will not be replaced.\n");
  } else {
    // After an earlier incomplete run, stored bootstrap credentials are reused when both username
    // and password are present and no username was preset. The password being set then skips the
    // questions below.
    if (state.Incomplete() && state.env_exists &&
        strx::TrimSpace(a.admin_username).empty()) {
      std::string user =
          strx::Trim(env_value("MIRELO_BOOTSTRAP_ADMIN_USERNAME"));
      std::string password = env_value("MIRELO_BOOTSTRAP_ADMIN_PASSWORD");
      if (!user.empty() && !password.empty()) {
        a.admin_username = user;
        a.admin_password = password;
        std::string name = strx::Trim(env_value("MIRELO_BOOTSTRAP_ADMIN_NAME"));
        a.admin_name = name.empty() ? std::string("Administrator") : name;
        p.Print("Administrator " + user +
                " was already collected; it will be created when Quarvel "
                "starts.\n");
      }
    }
    // A preset or reused password skips the whole dialog, username included.
    if (a.admin_password.empty()) {
      reply = p.Line("Administrator username:", a.admin_username);
      if (!reply) return Fail(reply.error());
      a.admin_username = *reply;
      Status ok = ValidateUsername(a.admin_username);
      if (!ok) return Fail(ComponentError(kAdminComponent, ok.error()));
      Result<std::string> first = p.Secret("Administrator password:");
      if (!first) return Fail(first.error());
      Result<std::string> second = p.Secret("Confirm password:");
      if (!second) return Fail(second.error());
      // The match is checked before the strength rule, so two different short passwords report the
      // mismatch.
      if (*first != *second)
        return Fail(ComponentError(kAdminComponent, "passwords do not match"));
      ok = ValidateAdminPassword(*first);
      if (!ok) return Fail(ComponentError(kAdminComponent, ok.error()));
      a.admin_password = *first;
      if (a.admin_name.empty()) a.admin_name = "Administrator";
    }
  }

  // The offered default follows the preset engine. Replies are accepted as a number or a name,
  // case-insensitively.
  reply = p.Line("GDAL engine (1=Docker, 2=Sandbox without Docker):",
                 preset.gdal_engine == "sandbox" ? "2" : "1");
  if (!reply) return Fail(reply.error());
  std::string engine = strx::Lower(strx::Trim(*reply));
  if (engine == "2" || engine == "sandbox") {
    a.gdal_engine = "sandbox";
  } else if (engine == "1" || engine == "docker") {
    a.gdal_engine = "docker";
  } else {
    return Fail(ComponentError("GDAL engine invalid",
                               "answer 1 (Docker) or 2 (Sandbox)"));
  }

  Result<bool> yes = true;
  if (a.gdal_engine == "sandbox") {
    // Raster previews need the QGIS container, so Docker.
    a.raster_preview = false;
  } else {
    yes = p.Confirm("Enable Raster Preview?",
                    state.env_exists ? state.raster_enabled : true);
    if (!yes) return Fail(yes.error());
    a.raster_preview = *yes;
  }

  // Asked only when both a certificate and the SSL site exist. Declining sets kTLSUnchanged, which
  // skips the source questions below; a preset of kTLSUnchanged skips them too.
  if (state.certificate_exists && state.ssl_site_available) {
    yes = p.Confirm("TLS is already configured. Reconfigure?", false);
    if (!yes) return Fail(yes.error());
    if (!*yes) a.tls_mode = kTLSUnchanged;
  }
  if (a.tls_mode != kTLSUnchanged) {
    reply = p.Line(
        "TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing "
        "certificate):",
        "1");
    if (!reply) return Fail(reply.error());
    std::string choice = strx::Trim(*reply);
    // Anything but the existing-certificate choices selects Let's Encrypt, including a blank
    // reply, which takes the default "1".
    if (choice == "2" || choice == "existing" || choice == "certificate") {
      a.tls_mode = kTLSExisting;
      reply = p.Line("TLS certificate file (fullchain PEM):", a.tls_cert);
      if (!reply) return Fail(reply.error());
      a.tls_cert = *reply;
      reply = p.Line("TLS private key file:", a.tls_key);
      if (!reply) return Fail(reply.error());
      a.tls_key = *reply;
    } else {
      a.tls_mode = kTLSLetsEncrypt;
      reply = p.Line("Let's Encrypt contact email (optional):", a.tls_email);
      if (!reply) return Fail(reply.error());
      a.tls_email = *reply;
    }
  }

  // A preset SMTP configuration skips this whole section. Values kept from an incomplete run are
  // preserved without a question. A partial configuration is offered for replacement, with yes as
  // the default, and overwrite_smtp is set even when declined, so the partial values are not kept
  // as they are. A complete configuration is overwritten only on yes. With no configuration,
  // overwrite_smtp is set only when values were collected.
  if (!preset.smtp) {
    if (state.smtp_configured && state.Incomplete()) {
      p.Print("SMTP is already present in mirelo.env and will be preserved.\n");
    } else if (state.smtp_incomplete) {
      p.Print(
          "SMTP configuration is incomplete and will not be preserved "
          "as-is.\n");
      yes = p.Confirm("Configure SMTP now?", true);
      if (!yes) return Fail(yes.error());
      if (*yes) {
        Result<SMTPConfig> s = CollectSMTP(p);
        if (!s) return Fail(s.error());
        a.smtp = *s;
      }
      a.overwrite_smtp = true;
    } else if (state.smtp_configured) {
      yes = p.Confirm("SMTP is already configured. Overwrite?", false);
      if (!yes) return Fail(yes.error());
      a.overwrite_smtp = *yes;
      if (*yes) {
        Result<SMTPConfig> s = CollectSMTP(p);
        if (!s) return Fail(s.error());
        a.smtp = *s;
      }
    } else {
      yes = p.Confirm("Configure SMTP now?", false);
      if (!yes) return Fail(yes.error());
      if (*yes) {
        Result<SMTPConfig> s = CollectSMTP(p);
        if (!s) return Fail(s.error());
        a.smtp = *s;
        a.overwrite_smtp = true;
      }
    }
  }

  // Google Drive follows the same branches as SMTP. The callback URI is printed when existing
  // values are kept or declined for overwrite, when a preset is used, and by CollectGoogle
  // whenever values are entered.
  std::string callback = GoogleDriveCallbackURL(a.hostname);
  if (!preset.google && state.google_configured && state.Incomplete()) {
    p.Print(
        "Google Drive is already present in mirelo.env and will be "
        "preserved.\n");
    p.Print("Google Drive callback URI: " + callback + "\n");
  } else if (!preset.google && state.google_incomplete) {
    p.Print(
        "Google Drive configuration is incomplete and will not be preserved "
        "as-is.\n");
    yes = p.Confirm("Configure Google Drive OAuth now?", true);
    if (!yes) return Fail(yes.error());
    if (*yes) {
      Result<GoogleConfig> g = CollectGoogle(p, a.hostname);
      if (!g) return Fail(g.error());
      a.google = *g;
    }
    a.overwrite_google = true;
  } else if (!preset.google && state.google_configured) {
    yes = p.Confirm("Google Drive is already configured. Overwrite?", false);
    if (!yes) return Fail(yes.error());
    a.overwrite_google = *yes;
    if (*yes) {
      Result<GoogleConfig> g = CollectGoogle(p, a.hostname);
      if (!g) return Fail(g.error());
      a.google = *g;
    } else {
      p.Print("Google Drive callback URI: " + callback + "\n");
    }
  } else if (preset.google) {
    p.Print(
        "Add this exact URI to the Google OAuth client's Authorized Redirect "
        "URIs:\n" +
        callback + "\n");
  } else {
    yes = p.Confirm("Configure Google Drive OAuth now?", false);
    if (!yes) return Fail(yes.error());
    if (*yes) {
      Result<GoogleConfig> g = CollectGoogle(p, a.hostname);
      if (!g) return Fail(g.error());
      a.google = *g;
      a.overwrite_google = true;
    }
  }
  return a;
}

}  // namespace mirelo::setup
