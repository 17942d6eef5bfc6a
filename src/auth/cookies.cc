/*
 * Builds Set-Cookie texts for the session cookie and for expiring a cookie, and reads a caller's
 * session token or access token from request headers. SessionCookie and ExpiredCookie both end
 * with the shared attribute tail from Attributes, and SessionCookie formats its Expires through
 * HTTPDate. CookieValue scans a Cookie header part by part and BearerPAT checks an Authorization
 * header. On bad input both give an empty result, not an error.
 */
#include "auth/cookies.h"

#include <chrono>
#include <ctime>

#include "auth/names.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

// Bytes allowed in a cookie value: printable ASCII except the double quote, semicolon and
// backslash; a space is let through.
bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string Attributes(bool secure) {
  std::string out = "; HttpOnly";
  if (secure) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

}  // namespace

std::string HTTPDate(timex::TimePoint t) {
  // Sub-second parts are floored away, so a time of 10:00:00.25 prints as 10:00:00.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r gives UTC fields; tm_year counts from 1900, and tm_mon and tm_wday index the name
  // tables from zero.
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  // A date such as "Wed, 16 Dec 2026 10:00:00 GMT" is 29 characters, so 40 bytes hold any
  // four-digit year.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string SessionCookie(std::string_view token, timex::TimePoint expiry,
                          timex::TimePoint now, bool secure) {
  std::string out(kSessionCookie);
  out += "=";
  out += token;
  out += "; Path=/; Expires=" + HTTPDate(expiry);
  // duration_cast truncates toward zero: with the expiry 24 h after a now that is 5 ms later,
  // 86399.995 s becomes 86399.
  const auto max_age =
      std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  out += Attributes(secure);
  return out;
}

std::string ExpiredCookie(std::string_view name, bool secure) {
  std::string out(name);
  out += "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  out += Attributes(secure);
  return out;
}

std::optional<std::string> CookieValue(std::string_view header,
                                       std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view part = strx::TrimAny(header.substr(0, semi), " \t");
    // After the last part the header becomes empty, which ends the loop.
    header = semi == std::string_view::npos ? std::string_view()
                                            : header.substr(semi + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view key = strx::TrimAny(part.substr(0, eq), " \t");
    if (key != name) continue;
    // A part without '=' has an empty value. The value itself is not trimmed, so "mirelo_session =
    // abc" yields " abc".
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Quotes are stripped only when both ends have one and the value is at least two bytes long,
    // so a value of two quotes becomes empty.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool ok = true;
    for (char c : value) ok = ok && ValidCookieValueByte(static_cast<unsigned char>(c));
    // A value with a bad byte is skipped and the scan goes on, so a later well-formed cookie of
    // the same name can still be returned.
    if (ok) return std::string(value);
  }
  return std::nullopt;
}

std::string BearerPAT(std::string_view authorization) {
  const std::string_view header = strx::TrimUnicodeSpace(authorization);
  // The scheme is compared in lower case, so "BEARER " and "bearer " both pass. Exactly one space
  // is part of the 7 bytes; any further spaces are removed by the trim below.
  if (header.size() < 7 || strx::Lower(header.substr(0, 7)) != "bearer ") {
    return "";
  }
  const std::string_view candidate = strx::TrimUnicodeSpace(header.substr(7));
  // The prefix check is case-sensitive, and only the prefix is checked here, so "qvp_" on its own
  // is returned.
  if (!candidate.starts_with("qvp_")) return "";
  return std::string(candidate);
}

}  // namespace mirelo::auth
