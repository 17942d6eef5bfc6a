// The SMTP sender: one connection per message, in one of three TLS modes.
//
// "tls" speaks TLS from the first byte, "starttls" upgrades when the server
// offers it, "none" never encrypts. Certificates are verified for Host
// against OpenSSL's default trust (so SSL_CERT_FILE names the roots, as for
// any OpenSSL program), TLS 1.2 or newer. Credentials go only over TLS or to
// the literal hosts localhost, 127.0.0.1 and ::1. Connecting is bounded by
// the context's deadline (at least one second) or 30 seconds; every reply
// afterwards by the deadline or 60 seconds, so a stalled server cannot hold
// the calling thread.
#ifndef MIRELO_MAIL_SMTP_H_
#define MIRELO_MAIL_SMTP_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "logx/logx.h"
#include "mail/message.h"
#include "mail/sender.h"

namespace mirelo::mail {

// Names a host's addresses (IP literals as text). Tests map names to
// loopback with it.
using Resolver =
    std::function<Result<std::vector<std::string>>(std::string_view host)>;

struct SMTP : public Sender {
  std::string host;
  int port = 587;  // 0 or less: 465 in mode "tls", else 587
  std::string username;  // blank: no authentication
  std::string password;
  std::string tls_mode = "starttls";
  std::string from;
  std::string from_name;
  std::shared_ptr<logx::Logger> log;  // null: the process default

  // Seams for tests; empty in the server.
  std::string extra_roots_pem;  // trusted besides OpenSSL's default paths
  Resolver resolve;             // empty: the system resolver
  RandomSource random;          // empty: the secure random source

  bool Configured() const override;
  Status Send(const ctx::Context& context,
              const Message& message) const override;

  // "starttls", "tls" or "none".
  std::string TLSMode() const;
  int EffectivePort() const;
  // `From`, or "Name <address>" when a display name is set.
  std::string FromHeader() const;
  // text with the password and then the user name replaced by
  // "[redacted]".
  std::string Redact(std::string_view text) const;
};

}  // namespace mirelo::mail

#endif  // MIRELO_MAIL_SMTP_H_
