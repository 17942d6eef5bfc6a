// E-mail messages and their wire text.
//
// A message goes out with exactly four headers of its own (From, To,
// Subject, MIME-Version) plus its Content-Type: no Date, no Message-ID, no
// encoded words. A message with an HTML body is multipart/alternative with
// two quoted-printable parts; a plain-only message carries its text as it
// is.
#ifndef MIRELO_MAIL_MESSAGE_H_
#define MIRELO_MAIL_MESSAGE_H_

#include <functional>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::mail {

struct Message {
  std::string to;         // trimmed before any use
  std::string subject;
  std::string body;       // plain text
  std::string html_body;  // blank: a plain-text-only message
  std::string purpose;    // log label; blank: derived from the subject
};

// Plausibility of an address, on the text exactly as given: at most 254
// bytes, printable ASCII without blanks, a last "@" that is neither first
// nor last, and a "." somewhere after it.
bool LooksLikeEmail(std::string_view address);

// The log label: the trimmed purpose, else one derived from the subject
// ("signup_verification", "job_failed", "job_succeeded" or "email").
std::string MessagePurpose(const Message& message);

// Drops CR, turns LF into a blank and trims, so a value stays one header
// line whatever it holds.
std::string SanitizeHeader(std::string_view value);

// Quoted-printable (RFC 2045) in text mode: lines of at most 76 characters
// with "=" soft breaks, every input line break written as CRLF, blanks and
// tabs before a break or at the end encoded.
std::string QuotedPrintableBody(std::string_view text);

// Source of the 12 random bytes of a boundary; tests make it fail.
using RandomSource = std::function<Result<std::string>(size_t n)>;

// "----=_Quarvel_" and 24 lower-case hex digits, new for every call;
// "----=_Quarvel_Alt_boundary" when the random source fails. An empty
// source means the system's secure one.
std::string MimeBoundary(const RandomSource& random = {});

// The complete message text, headers and body, lines ending in CRLF
// (before SMTP transparency is applied).
std::string FormatMessage(std::string_view from_header,
                          std::string_view recipient, const Message& message,
                          const RandomSource& random = {});

}  // namespace mirelo::mail

#endif  // MIRELO_MAIL_MESSAGE_H_
