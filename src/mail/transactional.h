// The one layout of every transactional e-mail, rendered as plain text and
// as a single-line HTML document from the same input.
#ifndef MIRELO_MAIL_TRANSACTIONAL_H_
#define MIRELO_MAIL_TRANSACTIONAL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/message.h"

namespace mirelo::mail {

// The deployment's brand, the same for every message.
struct Brand {
  std::string site_url;  // the public URL: logo link and footer link
  std::string logo_url;  // shown 140 pixels wide
  std::string tagline;
};

// The tagline every message carries.
inline constexpr std::string_view kTagline =
    "Move, inspect and convert geospatial data.";

// The brand of a server reached at public_url: its logo is served by the
// server itself.
Brand BrandFor(std::string_view public_url);

struct TransactionalEmail {
  std::string heading;
  std::vector<std::string> paragraphs;
  std::string button_label;
  std::string button_url;
  bool show_link_fallback = false;  // HTML only
  std::vector<std::string> notes;
};

std::string RenderTransactionalPlain(const TransactionalEmail& email,
                                     const Brand& brand);
std::string RenderTransactionalHTML(const TransactionalEmail& email,
                                    const Brand& brand);
// (plain text, HTML).
std::pair<std::string, std::string> RenderTransactional(
    const TransactionalEmail& email, const Brand& brand);

// HTML escaping of inserted text: & < > ' and " (as &#39; and &#34;).
std::string EscapeHTML(std::string_view text);

// The sign-up verification mail for recipient, its button and fallback
// pointing at link.
Message VerificationMessage(std::string_view recipient, std::string_view link,
                            const Brand& brand);

}  // namespace mirelo::mail

#endif  // MIRELO_MAIL_TRANSACTIONAL_H_
