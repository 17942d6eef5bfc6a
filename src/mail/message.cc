/*
 * Checks addresses, picks a log label and assembles the full text of an outgoing e-mail.
 * FormatMessage writes sanitized headers, then either the plain body as it is or, when the HTML is
 * not blank, a multipart/alternative body whose two parts come from WriteQuotedPart.
 * QuotedPrintableBody feeds each input byte to a QuotedWriter. The writer keeps the current line,
 * inserts soft breaks before the 76-character limit and encodes a blank or tab left at a line's
 * end. MimeBoundary draws the boundary from the given random source or from the system one.
 */
#include "mail/message.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "strx/ascii.h"

namespace mirelo::mail {

bool LooksLikeEmail(std::string_view address) {
  if (address.size() > 254) return false;
  if (address.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  // Only the last "@" splits the local part from the domain, so two "@" signs in a row pass, with
  // the first one kept in the local part.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return false;
  }
  for (unsigned char c : address) {
    if (c < 33 || c > 126) return false;
  }
  // The domain needs just one dot anywhere, so a domain of only "." passes.
  return address.substr(at + 1).find('.') != std::string_view::npos;
}

std::string MessagePurpose(const Message& message) {
  std::string purpose = strx::Trim(message.purpose);
  if (!purpose.empty()) return purpose;
  std::string_view subject = message.subject;
  // Prefixes are matched on the untrimmed subject, and the first match wins.
  if (subject.starts_with("Verify your")) return "signup_verification";
  if (subject.starts_with("Quarvel Job failed:")) return "job_failed";
  if (subject.starts_with("Quarvel Job completed:")) return "job_succeeded";
  return "email";
}

std::string SanitizeHeader(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // A value holding CR LF then "Bcc: y" ends up with " Bcc: y" on the same line, so it can never
    // start a new header.
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return strx::Trim(out);
}

namespace {

constexpr size_t kQuotedLineMax = 76;
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Builds quoted-printable output line by line; `line` never exceeds 75
// characters so a soft break "=" still fits.
class QuotedWriter {
 public:
  void Literal(char c) {
    // At 75 characters a soft break comes first, leaving room for the "=" that ends the line
    // within 76.
    if (line_.size() == kQuotedLineMax - 1) SoftBreak();
    line_.push_back(c);
  }
  void Encoded(unsigned char c) {
    // An encoded byte needs three characters and is never split: with 74 characters already in the
    // line, 75 - 74 = 1 < 3, so the soft break comes first.
    if (kQuotedLineMax - 1 - line_.size() < 3) SoftBreak();
    line_.push_back('=');
    line_.push_back(kUpperHex[c >> 4]);
    line_.push_back(kUpperHex[c & 0x0f]);
  }
  void HardBreak() {
    EncodeTrailingBlank();
    line_ += "\r\n";
    Flush();
  }
  std::string Finish() {
    EncodeTrailingBlank();
    Flush();
    return std::move(out_);
  }

 private:
  // RFC 2045 does not allow a literal blank or tab to end an encoded line, so it is re-emitted as
  // =20 or =09, which may itself force a soft break.
  void EncodeTrailingBlank() {
    if (line_.empty()) return;
    char last = line_.back();
    if (last == ' ' || last == '\t') {
      line_.pop_back();
      Encoded(static_cast<unsigned char>(last));
    }
  }
  void SoftBreak() {
    line_ += "=\r\n";
    Flush();
  }
  void Flush() {
    out_ += line_;
    line_.clear();
  }
  std::string line_;
  std::string out_;
};

}  // namespace

std::string QuotedPrintableBody(std::string_view text) {
  QuotedWriter w;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      // CRLF counts as one break and a lone CR as a break of its own; both come out as CRLF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      w.HardBreak();
    } else if (c == '\n') {
      w.HardBreak();
    } else if (c == ' ' || c == '\t' || (c >= '!' && c <= '~' && c != '=')) {
      w.Literal(static_cast<char>(c));
    } else {
      w.Encoded(c);
    }
  }
  return w.Finish();
}

std::string MimeBoundary(const RandomSource& random) {
  Result<std::string> bytes = random ? random(12) : codec::RandomBytes(12);
  // A failed source, or one that returns the wrong number of bytes, gives the fixed fallback
  // boundary.
  if (!bytes || bytes->size() != 12) return "----=_Quarvel_Alt_boundary";
  return "----=_Quarvel_" + codec::HexEncode(*bytes);
}

namespace {

void WriteQuotedPart(std::string& out, std::string_view boundary,
                     std::string_view content_type, std::string_view text) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  std::string encoded = QuotedPrintableBody(text);
  out += encoded;
  // The next delimiter must start its own line, so a CRLF is added when the encoded text lacks
  // one, even when the text is empty.
  if (!encoded.ends_with("\r\n")) out += "\r\n";
}

std::string CRLFToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string FormatMessage(std::string_view from_header,
                          std::string_view recipient, const Message& message,
                          const RandomSource& random) {
  std::string out;
  out += "From: " + SanitizeHeader(from_header) + "\r\n";
  out += "To: " + SanitizeHeader(recipient) + "\r\n";
  out += "Subject: " + SanitizeHeader(message.subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  std::string plain = CRLFToLF(message.body);
  std::string_view html = strx::TrimSpace(message.html_body);
  // Blank or whitespace-only HTML means a plain-only message, sent with no transfer encoding.
  if (html.empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    out += plain;
    out += "\r\n";
    return out;
  }
  std::string boundary = MimeBoundary(random);
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary +
         "\"\r\n\r\n";
  WriteQuotedPart(out, boundary, "text/plain; charset=utf-8", plain);
  WriteQuotedPart(out, boundary, "text/html; charset=utf-8", html);
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace mirelo::mail
