/*
 * Sends one message over SMTP. SMTP::Send checks the settings and the recipient, opens an
 * SmtpSession and walks the dialogue: greeting, EHLO and optional STARTTLS, AUTH PLAIN, MAIL FROM,
 * RCPT TO, DATA and QUIT. Each failed step becomes a coded error and a redacted log entry.
 * SmtpSession owns a private io_context, and Run drives every asynchronous Boost.Asio operation to
 * completion under a deadline, killing the connection when the deadline passes. ReadLine fills a
 * shared byte buffer that ReadReply consumes, and both reads and writes go through the TLS stream
 * once tls_ exists. The extensions from the latest EHLO decide STARTTLS, BODY=8BITMIME and
 * SMTPUTF8, and they are fetched again after the upgrade.
 */
#include "mail/smtp.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "encerr/error.h"
#include "strx/ascii.h"

namespace mirelo::mail {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// The connect bound when the context has no deadline; with one, Send uses the remaining time
// instead, raised to at least one second.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Bounds each write and each reply read when the context carries no deadline.
constexpr auto kReplyTimeout = std::chrono::seconds(60);

// For a multi-line answer of 250-a, 250-b and 250 c, code is 250 and text is "a\nb\nc".
struct Reply {
  int code = 0;
  std::string text;  // the reply's lines, joined by LF
};

// Why a step of the dialogue failed; `reply` is set when the server answered.
struct SmtpFailure {
  // Human-readable cause; it may hold server text, so Send passes it through Redact before
  // logging.
  std::string text;
  std::optional<Reply> reply;
};

using ReplyOr = std::expected<Reply, SmtpFailure>;

// Keeps the reply, so callers can tell a server refusal from an I/O error; code 550 with text "no"
// gives "550 no".
SmtpFailure ReplyFailure(const Reply& reply) {
  return {std::to_string(reply.code) + " " + reply.text, reply};
}

// One SMTP connection. Each blocking step runs the I/O context until the
// operation completes or its deadline passes; then the socket is closed and
// the session is dead.
class SmtpSession {
 public:
  // Holds references to the settings and the context, so both must outlive the session; the socket
  // is bound to the session's own io_context.
  SmtpSession(const SMTP& smtp, const ctx::Context& context)
      : smtp_(smtp), context_(context), socket_(io_) {}
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;
  // Closing on destruction covers every early return in Send; Close tolerates a socket that is
  // already closed.
  ~SmtpSession() { Close(); }

  std::optional<SmtpFailure> Connect(int port, bool implicit_tls,
                                     SteadyClock::duration timeout) {
    // One deadline spans resolving, connecting and, for implicit TLS, the handshake, so the stages
    // share a single budget.
    auto deadline = SteadyClock::now() + timeout;
    // The caller's cancellation ends a plain connect early; implicit TLS
    // runs to its time-out.
    bool honour_cancel = !implicit_tls;
    std::vector<tcp::endpoint> endpoints;
    // A custom resolver returns text; entries that are not IP literals are dropped silently, so a
    // list with no valid literal ends in the no-address failure below.
    if (smtp_.resolve) {
      Result<std::vector<std::string>> addresses = smtp_.resolve(smtp_.host);
      if (!addresses) return SmtpFailure{addresses.error().Text(), {}};
      for (const std::string& a : *addresses) {
        boost::system::error_code ec;
        asio::ip::address ip = asio::ip::make_address(a, ec);
        if (!ec) endpoints.emplace_back(ip, static_cast<unsigned short>(port));
      }
    } else {
      tcp::resolver resolver(io_);
      tcp::resolver::results_type results;
      // The resolve callback stores results before reporting its code through Run's handler, so
      // results is filled once Run returns success.
      auto ec = Run(
          [&](auto handler) {
            resolver.async_resolve(
                smtp_.host, std::to_string(port),
                [&results, handler](const boost::system::error_code& e,
                                    tcp::resolver::results_type r) {
                  results = std::move(r);
                  handler(e);
                });
          },
          deadline, honour_cancel);
      if (ec) return SmtpFailure{ec.message(), {}};
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) return SmtpFailure{"no address for host", {}};
    // async_connect tries the endpoints in order and stops at the first that accepts.
    auto ec = Run(
        [&](auto handler) { asio::async_connect(socket_, endpoints, handler); },
        deadline, honour_cancel);
    if (ec) return SmtpFailure{ec.message(), {}};
    if (implicit_tls) {
      if (auto failure = Handshake(deadline, false)) return failure;
    }
    return std::nullopt;
  }

  // TLS over the connection, the certificate verified for Host.
  std::optional<SmtpFailure> Handshake(SteadyClock::time_point deadline,
                                       bool honour_cancel) {
    // A fresh TLS context is made for each handshake, with TLS 1.2 set as the floor on the
    // underlying OpenSSL context.
    tls_context_.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls_context_->native_handle(),
                                  TLS1_2_VERSION);
    boost::system::error_code ec;
    tls_context_->set_default_verify_paths(ec);
    // Extra roots are added on top of the default trust; unparsable PEM fails before any handshake
    // starts.
    if (!smtp_.extra_roots_pem.empty()) {
      tls_context_->add_certificate_authority(
          asio::buffer(smtp_.extra_roots_pem), ec);
      if (ec) return SmtpFailure{"bad test roots: " + ec.message(), {}};
    }
    tls_context_->set_verify_mode(ssl::verify_peer);
    // The stream wraps socket_ by reference; socket_ and tls_context_ are declared before tls_, so
    // they outlive it.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tls_context_);
    boost::system::error_code ip_ec;
    // SNI is sent only for names, since an IP literal is not a server name; the certificate is
    // still checked against host either way.
    asio::ip::make_address(smtp_.host, ip_ec);
    if (ip_ec) {
      SSL_set_tlsext_host_name(tls_->native_handle(), smtp_.host.c_str());
    }
    tls_->set_verify_callback(ssl::host_name_verification(smtp_.host));
    // Bytes read before the upgrade must not be taken as encrypted replies.
    buffer_.clear();
    ec = Run(
        [&](auto handler) {
          tls_->async_handshake(ssl::stream_base::client, handler);
        },
        deadline, honour_cancel);
    if (ec) return SmtpFailure{"tls handshake: " + ec.message(), {}};
    // Only a completed handshake marks the session encrypted, and Send checks this before sending
    // credentials.
    encrypted_ = true;
    return std::nullopt;
  }

  bool encrypted() const { return encrypted_; }

  // Reads lines until one ends the reply; a single deadline covers every line of a multi-line
  // answer.
  ReplyOr ReadReply() {
    auto deadline = ReplyDeadline();
    Reply reply;
    bool first = true;
    while (true) {
      if (dead_) return std::unexpected(SmtpFailure{"connection closed", {}});
      // ReadLine may leave several lines in buffer_, so this step consumes exactly one and keeps
      // the rest for the next call.
      boost::system::error_code ec = ReadLine(deadline);
      if (ec) return std::unexpected(SmtpFailure{ec.message(), {}});
      size_t end = buffer_.find("\r\n");
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      // A line must start with three digits and, if longer, continue with a space (last line) or a
      // hyphen (more follow); a bare "250" counts as a last line.
      if (line.size() < 3 || !IsDigits(line.substr(0, 3)) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return std::unexpected(SmtpFailure{"short response: " + line, {}});
      }
      int code = std::stoi(line.substr(0, 3));
      // Continuation lines must repeat the first line's code; "250-x" followed by "550 y" is
      // rejected.
      if (!first && code != reply.code) {
        return std::unexpected(SmtpFailure{"inconsistent reply codes", {}});
      }
      if (!first) reply.text += "\n";
      reply.code = code;
      if (line.size() > 4) reply.text += line.substr(4);
      first = false;
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  // Writes stop only at the deadline, never on the caller's cancellation.
  std::optional<SmtpFailure> Write(std::string_view data) {
    if (dead_) return SmtpFailure{"connection closed", {}};
    auto deadline = ReplyDeadline();
    boost::system::error_code ec;
    if (tls_) {
      ec = Run([&](auto h) { asio::async_write(*tls_, asio::buffer(data), h); },
               deadline, false);
    } else {
      ec = Run(
          [&](auto h) { asio::async_write(socket_, asio::buffer(data), h); },
          deadline, false);
    }
    if (ec) return SmtpFailure{ec.message(), {}};
    return std::nullopt;
  }

  // Sends line and reads the reply; fails unless its code is one of want.
  ReplyOr Command(std::string_view line,
                                     std::initializer_list<int> want) {
    if (auto failure = Write(std::string(line) + "\r\n")) {
      return std::unexpected(*failure);
    }
    ReplyOr reply = ReadReply();
    if (!reply) return reply;
    if (std::find(want.begin(), want.end(), reply->code) == want.end()) {
      return std::unexpected(ReplyFailure(*reply));
    }
    return reply;
  }

  // After Close, every Write and ReadReply fails at once with "connection closed".
  void Close() {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
    dead_ = true;
  }

 private:
  static bool IsDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }

  // A context deadline already in the past makes the next Run give up at once with timed_out.
  SteadyClock::time_point ReplyDeadline() const {
    if (auto deadline = context_.Deadline()) return *deadline;
    return SteadyClock::now() + kReplyTimeout;
  }

  boost::system::error_code ReadLine(SteadyClock::time_point deadline) {
    // Lines left over from an earlier read are served without touching the socket.
    if (buffer_.find("\r\n") != std::string::npos) return {};
    auto dyn = asio::dynamic_buffer(buffer_);
    if (tls_) {
      return Run([&](auto h) { asio::async_read_until(*tls_, dyn, "\r\n", h); },
                 deadline, false);
    }
    return Run([&](auto h) { asio::async_read_until(socket_, dyn, "\r\n", h); },
               deadline, false);
  }

  // Starts one asynchronous operation and runs the context until it
  // completes, the deadline passes or (when asked) the caller cancels.
  template <class Start>
  boost::system::error_code Run(Start start, SteadyClock::time_point deadline,
                                bool honour_cancel) {
    // The completion handler stores the code in shared state, so it stays valid even if the
    // handler runs after Run has returned.
    auto state = std::make_shared<std::optional<boost::system::error_code>>();
    start([state](const boost::system::error_code& ec, auto&&...) {
      *state = ec;
    });
    // restart is needed because the context stops once run_one_for runs out of work, and a stopped
    // context runs nothing.
    io_.restart();
    while (!state->has_value()) {
      auto now = SteadyClock::now();
      if (now >= deadline || (honour_cancel && context_.Done())) break;
      // Waiting at most 100 ms per turn lets the loop notice the deadline and cancellation even
      // when no I/O event arrives.
      io_.run_one_for(std::min<SteadyClock::duration>(
          deadline - now, std::chrono::milliseconds(100)));
    }
    if (state->has_value()) return **state;
    // Closing aborts the pending operation, and running the context to completion lets its handler
    // fire now so none is left queued; cancellation and time-out both report timed_out.
    Close();
    io_.restart();
    io_.run();
    return asio::error::timed_out;
  }

  const SMTP& smtp_;
  const ctx::Context& context_;
  asio::io_context io_;
  tcp::socket socket_;
  std::optional<ssl::context> tls_context_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string buffer_;
  bool encrypted_ = false;
  bool dead_ = false;
};

// Skips the first line, which names the server, and compares the keyword before the first space
// case-insensitively; with text "mx\nSIZE 100\nstarttls", "STARTTLS" matches and the line "SIZE
// 100" is compared as "SIZE".
bool HasExtension(const Reply& ehlo, std::string_view name) {
  size_t start = 0;
  bool first = true;
  while (start <= ehlo.text.size()) {
    size_t end = ehlo.text.find('\n', start);
    if (end == std::string::npos) end = ehlo.text.size();
    std::string_view line(ehlo.text.data() + start, end - start);
    start = end + 1;
    if (first) {  // the greeting line names the server
      first = false;
      continue;
    }
    std::string_view keyword = line.substr(0, line.find(' '));
    if (strx::EqualFold(keyword, name)) return true;
  }
  return false;
}

// RFC 5321 transparency: bare LF becomes CRLF, a leading "." is doubled,
// and the data ends with a line holding a single ".".
std::string DotStuff(std::string_view text) {
  // Reserves about one extra byte per 32 for added CRs and dots, plus room for the terminator.
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A dot at a line start, including the very first byte, is doubled so the server does not take
    // it as the end of data.
    if (line_start && c == '.') out.push_back('.');
    line_start = false;
    if (c == '\n') {
      // An LF already preceded by CR is kept as is, so "a\nb\r\n" becomes "a\r\nb\r\n".
      if (out.empty() || out.back() != '\r') out.push_back('\r');
      out.push_back('\n');
      line_start = true;
      continue;
    }
    out.push_back(c);
  }
  // The terminator must begin its own line, so a body without a final line break gets one.
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool IsLiteralLoopbackHost(std::string_view host) {
  // Only an exact text match counts; a name that merely resolves to loopback does not qualify.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

using Attrs = std::vector<logx::Attr>;

void Append(Attrs& into, const Attrs& more) {
  into.insert(into.end(), more.begin(), more.end());
}

}  // namespace

bool SMTP::Configured() const {
  // Host and sender are both required; user name and password are optional.
  return !strx::IsBlank(host) && !strx::IsBlank(from);
}

std::string SMTP::TLSMode() const {
  // Case and surrounding spaces are ignored; anything unrecognised, including empty text, falls
  // back to starttls.
  std::string mode = strx::Lower(strx::TrimSpace(tls_mode));
  if (mode == "off" || mode == "none" || mode == "disable") return "none";
  if (mode == "ssl" || mode == "tls") return "tls";
  return "starttls";
}

int SMTP::EffectivePort() const {
  // A positive port wins; otherwise implicit TLS uses 465 and the other modes use 587.
  if (port > 0) return port;
  return TLSMode() == "tls" ? 465 : 587;
}

std::string SMTP::FromHeader() const {
  std::string address = strx::Trim(from);
  std::string name = strx::Trim(from_name);
  if (name.empty()) return address;
  // Only the display name is sanitised; the address is trimmed and used as given.
  return SanitizeHeader(name) + " <" + address + ">";
}

std::string SMTP::Redact(std::string_view text) const {
  std::string out(text);
  // Blank text is returned unchanged.
  if (strx::IsBlank(out)) return out;
  // The password is masked first: with user ann and password ann123, the password is masked whole,
  // while masking the user first would leave "[redacted]123".
  for (const std::string* secret : {&password, &username}) {
    if (secret->empty()) continue;
    size_t at = 0;
    while ((at = out.find(*secret, at)) != std::string::npos) {
      out.replace(at, secret->size(), "[redacted]");
      // Steps past the 10-character marker so a secret found inside it cannot be replaced over and
      // over.
      at += 10;
    }
  }
  return out;
}

Status SMTP::Send(const ctx::Context& context, const Message& message) const {
  const std::string purpose = MessagePurpose(message);
  const std::string to = strx::Trim(message.to);
  std::shared_ptr<logx::Logger> logger = logx::OrDefault(log);
  const std::string mode = TLSMode();
  const int effective_port = EffectivePort();
  const std::string sender = strx::Trim(from);

  // Every server-derived text passes through Redact, since replies may echo the user name.
  auto failure_attrs = [&](const SmtpFailure& f) {
    Attrs a{{"error", Redact(f.text)}};
    if (f.reply) {
      a.emplace_back("smtp_code", f.reply->code);
      a.emplace_back("smtp_msg", Redact(f.reply->text));
    }
    return a;
  };
  auto log_fail = [&](std::string_view step, const SmtpFailure& f,
                      const Attrs& attrs) {
    Attrs a{{"step", step}};
    Append(a, attrs);
    Append(a, failure_attrs(f));
    logger->Log(logx::Level::kError, "smtp " + std::string(step) + " failed",
                a);
  };

  // Configuration is checked before the recipient, so missing settings report smtp_not_configured
  // even when the address is also invalid.
  if (!Configured()) {
    logger->Error("smtp send failed",
                  {{"step", "configure"}, {"purpose", purpose}, {"to", to}});
    return std::unexpected(encerr::Error::New(
        "smtp_not_configured",
        "Email notifications are not configured on this server."));
  }
  if (to.empty() || !LooksLikeEmail(to)) {
    logger->Error("smtp send failed",
                  {{"step", "recipient"}, {"purpose", purpose}, {"to", to}});
    return std::unexpected(encerr::Error::New(
        "invalid_parameter", "A notification email address is required."));
  }
  const bool with_auth = !strx::IsBlank(username);
  logger->Info("smtp send starting",
               {{"to", to}, {"purpose", purpose}, {"host", host},
                {"port", effective_port}, {"tls_mode", mode},
                {"smtp_auth", with_auth}});

  SteadyClock::duration connect_timeout = kConnectTimeout;
  // A context deadline replaces the 30 s default even when it is longer; a nearly expired one
  // still gets one second, so 200 ms left gives a 1 s connect bound.
  if (auto remaining = context.Remaining()) {
    connect_timeout =
        std::max<SteadyClock::duration>(*remaining, std::chrono::seconds(1));
  }
  const Attrs conn_attrs{{"to", to}, {"purpose", purpose}, {"host", host},
                         {"port", effective_port}};
  auto unreachable = [] {
    return std::unexpected(encerr::Error::New(
        "webhook_unreachable", "The mail server could not be reached."));
  };

  // Every return below leaves the session to its destructor, which closes the connection.
  SmtpSession session(*this, context);
  if (auto f = session.Connect(effective_port, mode == "tls", connect_timeout)) {
    log_fail("connection", *f, conn_attrs);
    return unreachable();
  }
  // Only a 220 greeting starts the dialogue; anything else counts as an unreachable server.
  if (auto greeting = session.ReadReply(); !greeting || greeting->code != 220) {
    log_fail("connection",
             greeting ? ReplyFailure(*greeting) : greeting.error(), conn_attrs);
    return unreachable();
  }
  logger->Info("smtp connection succeeded",
               {{"to", to}, {"purpose", purpose}, {"host", host},
                {"port", effective_port}, {"tls_mode", mode}});

  // EHLO, falling back to HELO; the reply lists the extensions.
  auto hello = [&]() -> ReplyOr {
    // When the server refuses EHLO, HELO is tried next; an I/O failure has no reply and is
    // returned without a retry.
    ReplyOr ehlo = session.Command("EHLO localhost", {250});
    if (ehlo || !ehlo.error().reply) return ehlo;
    ReplyOr helo = session.Command("HELO localhost", {250});
    // HELO lists no extensions, so only its first line is kept and HasExtension finds nothing.
    if (helo) helo->text = helo->text.substr(0, helo->text.find('\n'));
    return helo;
  };

  std::optional<Reply> extensions;
  if (mode == "tls") {
    logger->Info("smtp starttls skipped", {{"reason", "implicit_tls"},
                                           {"to", to}, {"purpose", purpose}});
  } else if (mode == "starttls") {
    auto tls_failed = [&](const SmtpFailure& f) {
      log_fail("starttls", f, {{"to", to}, {"purpose", purpose}, {"host", host}});
      return std::unexpected(encerr::Error::New(
          "webhook_unreachable", "TLS negotiation with the mail server failed."));
    };
    ReplyOr ehlo = hello();
    if (!ehlo) return tls_failed(ehlo.error());
    // Without STARTTLS on offer the session stays unencrypted and carries on; the AUTH step then
    // refuses credentials unless host is a literal loopback address.
    if (HasExtension(*ehlo, "STARTTLS")) {
      if (auto r = session.Command("STARTTLS", {220}); !r) {
        return tls_failed(r.error());
      }
      // The handshake is bounded by the context deadline or 60 s and ignores cancellation.
      auto deadline = context.Deadline().value_or(SteadyClock::now() +
                                                  kReplyTimeout);
      if (auto f = session.Handshake(deadline, false)) return tls_failed(*f);
      // The EHLO answer from before the upgrade is replaced by one sent over TLS, since the server
      // may advertise different extensions there.
      ReplyOr again = hello();
      if (!again) return tls_failed(again.error());
      extensions = *again;
      logger->Info("smtp starttls succeeded",
                   {{"to", to}, {"purpose", purpose}, {"host", host}});
    } else {
      extensions = *ehlo;
      logger->Warn("smtp starttls skipped",
                   {{"reason", "not_advertised"}, {"to", to},
                    {"purpose", purpose}, {"host", host}});
    }
  } else {
    logger->Info("smtp starttls skipped",
                 {{"reason", "tls_mode"}, {"tls_mode", "none"}, {"to", to},
                  {"purpose", purpose}});
  }
  // Any step below that needs the extensions greets first.
  auto ensure_hello = [&]() -> std::optional<SmtpFailure> {
    // In modes tls and none nothing greets before this point, so the first step that needs
    // extensions sends EHLO; later calls reuse the stored reply.
    if (extensions) return std::nullopt;
    ReplyOr r = hello();
    if (!r) return r.error();
    extensions = *r;
    return std::nullopt;
  };

  if (with_auth) {
    auto auth_failed = [&](const SmtpFailure& f) {
      log_fail("auth", f, {{"to", to}, {"purpose", purpose}, {"host", host}});
      return std::unexpected(encerr::Error::New(
          "webhook_auth_failed", "The mail server rejected the SMTP login."));
    };
    if (auto f = ensure_hello()) return auth_failed(*f);
    // Encryption is judged by the completed handshake, not the configured mode, so starttls that
    // fell back to plain text is also refused here.
    if (!session.encrypted() && !IsLiteralLoopbackHost(host)) {
      // Never put credentials on an unencrypted wire to a remote server.
      (void)session.Command("QUIT", {221});
      return auth_failed({"unencrypted connection", {}});
    }
    // The token holds an empty authorisation identity, a NUL, the user name, a NUL and the
    // password, and is sent base64-encoded on one line.
    std::string token;
    token.push_back('\0');
    token += username;
    token.push_back('\0');
    token += password;
    ReplyOr r =
        session.Command("AUTH PLAIN " + codec::Base64Encode(token), {235});
    if (!r) {
      // A 334 means the server wants more input; "*" cancels that exchange before QUIT, and both
      // results are ignored because the step has already failed.
      if (r.error().reply && r.error().reply->code == 334) {
        (void)session.Command("*", {501});
      }
      (void)session.Command("QUIT", {221});
      return auth_failed(r.error());
    }
    logger->Info("smtp auth succeeded",
                 {{"to", to}, {"purpose", purpose}, {"host", host}});
  } else {
    logger->Info("smtp auth skipped", {{"reason", "no_username"}, {"to", to},
                                       {"purpose", purpose}});
  }

  {
    auto from_failed = [&](const SmtpFailure& f) {
      log_fail("mail_from", f, {{"to", to}, {"purpose", purpose},
                                {"from", sender}});
      return std::unexpected(encerr::Error::New(
          "webhook_failed", "The mail server rejected the From address."));
    };
    if (auto f = ensure_hello()) return from_failed(*f);
    // A CR or LF in the sender would end the command line early and start another, so such a
    // sender is refused before sending.
    if (sender.find_first_of("\r\n") != std::string::npos) {
      return from_failed({"smtp: A line must not contain CR or LF", {}});
    }
    std::string line = "MAIL FROM:<" + sender + ">";
    // Each parameter is added only when the latest EHLO advertised it.
    if (HasExtension(*extensions, "8BITMIME")) line += " BODY=8BITMIME";
    if (HasExtension(*extensions, "SMTPUTF8")) line += " SMTPUTF8";
    if (auto r = session.Command(line, {250}); !r) return from_failed(r.error());
    logger->Info("smtp mail_from succeeded",
                 {{"to", to}, {"purpose", purpose}, {"from", sender}});
  }
  // 251 means the server accepted the recipient for forwarding, so both codes count as success.
  if (auto r = session.Command("RCPT TO:<" + to + ">", {250, 251}); !r) {
    log_fail("rcpt_to", r.error(), {{"to", to}, {"purpose", purpose}});
    return std::unexpected(encerr::Error::New(
        "webhook_failed", "The mail server rejected the recipient."));
  }
  logger->Info("smtp rcpt_to succeeded", {{"to", to}, {"purpose", purpose}});

  Reply final_reply;
  {
    Attrs data_attrs{{"to", to}, {"purpose", purpose}};
    // Logs the step, recipient and purpose, then any reply code and text, then the error, with all
    // server text redacted.
    auto data_failed = [&](const SmtpFailure& f) {
      Attrs a = data_attrs;
      if (f.reply) {
        a.emplace_back("smtp_code", f.reply->code);
        a.emplace_back("smtp_msg", Redact(f.reply->text));
      }
      Attrs all{{"step", "data"}};
      Append(all, a);
      all.emplace_back("error", Redact(f.text));
      logger->Log(logx::Level::kError, "smtp data failed", all);
      return std::unexpected(encerr::Error::New(
          "webhook_failed", "The email could not be sent."));
    };
    if (auto r = session.Command("DATA", {354}); !r) return data_failed(r.error());
    // The formatted message is dot-stuffed and terminated before sending; the reply after the
    // terminator decides delivery.
    std::string text = FormatMessage(FromHeader(), to, message, random);
    if (auto f = session.Write(DotStuff(text))) return data_failed(*f);
    ReplyOr r = session.ReadReply();
    if (!r) return data_failed(r.error());
    // Only a 250 after the data means the server took the message.
    if (r->code != 250) return data_failed(ReplyFailure(*r));
    final_reply = *r;
    data_attrs.emplace_back("smtp_code", final_reply.code);
    data_attrs.emplace_back("smtp_msg", Redact(final_reply.text));
    logger->Log(logx::Level::kInfo, "smtp data succeeded", data_attrs);
  }

  // The message is already accepted here, so a failed QUIT only logs a warning and Send still
  // succeeds.
  if (auto r = session.Command("QUIT", {221}); !r) {
    Attrs a{{"to", to}, {"purpose", purpose}, {"error", Redact(r.error().text)}};
    if (r.error().reply) {
      a.emplace_back("smtp_code", r.error().reply->code);
      a.emplace_back("smtp_msg", Redact(r.error().reply->text));
    }
    logger->Log(logx::Level::kWarn, "smtp quit failed", a);
  } else {
    logger->Info("smtp quit succeeded",
                 {{"to", to}, {"purpose", purpose}, {"smtp_code", r->code},
                  {"smtp_msg", Redact(r->text)}});
  }
  session.Close();
  logger->Info("smtp send succeeded",
               {{"to", to}, {"purpose", purpose},
                {"smtp_code", final_reply.code},
                {"smtp_msg", Redact(final_reply.text)}});
  return {};
}

}  // namespace mirelo::mail
