// The session cookie and the request headers that carry a caller.
//
// Set-Cookie texts carry their attributes in this order and no Domain:
//   mirelo_session=<token>; Path=/; Expires=<HTTP date>; Max-Age=<s>;
//   HttpOnly; Secure; SameSite=Lax
// (Secure only when the deployment asks for it).
#ifndef MIRELO_AUTH_COOKIES_H_
#define MIRELO_AUTH_COOKIES_H_

#include <optional>
#include <string>
#include <string_view>

#include "timex/timex.h"

namespace mirelo::auth {

inline constexpr std::string_view kSessionCookie = "mirelo_session";
// Never set by the server; expired on every successful sign-in.
inline constexpr std::string_view kAnonymousCookie = "mirelo_anon";

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(timex::TimePoint t);

// The session cookie: Expires the expiry, Max-Age the whole seconds from
// now until then (left out when that is not positive).
std::string SessionCookie(std::string_view token, timex::TimePoint expiry,
                          timex::TimePoint now, bool secure);

// A cookie of that name with an empty value that the browser drops at once
// (Expires in 1970, Max-Age=0).
std::string ExpiredCookie(std::string_view name, bool secure);

// The value of the first well-formed cookie of that name in a Cookie header
// (several header lines joined with "; "), surrounding double quotes
// removed; nullopt when there is none.
std::optional<std::string> CookieValue(std::string_view cookie_header,
                                       std::string_view name);

// The access token of an Authorization header: the header trimmed, the
// scheme "Bearer " in any letter case, the rest trimmed and beginning with
// "qvp_". Empty when the header holds no such token.
std::string BearerPAT(std::string_view authorization);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_COOKIES_H_
