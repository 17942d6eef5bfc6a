/*
 * Builds every transactional e-mail from one TransactionalEmail and one Brand, in two forms: a
 * plain-text body and a single-line HTML document. Both renderers trim each field and skip blank
 * paragraphs and notes. The plain form appends the button URL to the last paragraph. The HTML form
 * escapes every inserted value and lays the content out in nested presentation tables, with a
 * button, an optional copy-paste fallback link and a footer. VerificationMessage fills in the
 * fixed sign-up texts, renders both forms and wraps them in a Message.
 */
#include "mail/transactional.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strx/ascii.h"

namespace mirelo::mail {

namespace {

// Product name used in the plain header and footer and in the HTML logo alt text and footer.
constexpr std::string_view kProductName = "Quarvel";
// Inline CSS font declaration, repeated on every text element instead of being set once on the
// body.
constexpr std::string_view kFont = "font-family:Arial, Helvetica, sans-serif;";

std::string Stripped(std::string_view url) {
  std::string_view t = strx::TrimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string FooterSiteText(std::string_view site) {
  if (site.starts_with("https://")) site.remove_prefix(8);
  return std::string(site);
}

}  // namespace

// The logo URL is derived from the slash-stripped site URL, and the tagline is always kTagline,
// whatever the caller passes.
Brand BrandFor(std::string_view public_url) {
  std::string site = Stripped(public_url);
  return Brand{site, site + "/logo.png", std::string(kTagline)};
}

// Output is at least as long as the input, so reserving the input size avoids the first
// reallocations; escaped characters grow the string further.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The output is the product name, then the heading, the paragraphs and the notes, each followed by
// a blank line, and finally a three-line footer; empty parts are left out.
std::string RenderTransactionalPlain(const TransactionalEmail& email,
                                     const Brand& brand) {
  std::string heading = strx::Trim(email.heading);
  std::string link = strx::Trim(email.button_url);
  std::string out = std::string(kProductName) + "\n\n";
  if (!heading.empty()) out += heading + "\n\n";
  for (size_t i = 0; i < email.paragraphs.size(); ++i) {
    std::string text = strx::Trim(email.paragraphs[i]);
    if (text.empty()) continue;
    // The check uses the raw index, so if the last paragraph is blank it is skipped and the link
    // never appears. Example: "Verify your email address to activate your account." becomes
    // "...account:", then a blank line, then the URL; text ending in "!" is left as it is.
    if (i + 1 == email.paragraphs.size() && !link.empty()) {
      if (text.ends_with('.')) text.back() = ':';
      text += "\n\n" + link;
    }
    out += text + "\n\n";
  }
  for (const std::string& note : email.notes) {
    std::string text = strx::Trim(note);
    if (!text.empty()) out += text + "\n\n";
  }
  // The footer shows the trimmed site URL with its scheme, unlike the HTML footer text.
  out += std::string(kProductName) + "\n" + strx::Trim(brand.tagline) + "\n" +
         strx::Trim(brand.site_url) + "\n";
  return out;
}

namespace {

// Both link and label are inserted verbatim, so callers must pass text that is already
// HTML-escaped.
std::string RenderEmailButton(std::string_view link, std::string_view label) {
  std::string out;
  out += "<table role=\"presentation\" cellspacing=\"0\" cellpadding=\"0\" "
         "border=\"0\" style=\"border-collapse:collapse;margin:0 0 28px 0;\">"
         "<tr><td align=\"center\" bgcolor=\"#00A887\" "
         "style=\"background-color:#00A887;border-radius:6px;padding:14px 28px;"
         "\"><a href=\"";
  out += link;
  out += "\" target=\"_blank\" style=\"display:inline-block;";
  out += kFont;
  out += "font-size:16px;line-height:1.2;font-weight:bold;color:#ffffff;"
         "text-decoration:none;\">";
  out += label;
  out += "</a></td></tr></table>";
  return out;
}

}  // namespace

// Every brand and e-mail field is trimmed and escaped once at the top; the markup below inserts
// only these escaped values, plus paragraph and note text escaped at the point of use.
std::string RenderTransactionalHTML(const TransactionalEmail& email,
                                    const Brand& brand) {
  std::string heading = EscapeHTML(strx::Trim(email.heading));
  std::string link = EscapeHTML(strx::Trim(email.button_url));
  std::string label = EscapeHTML(strx::Trim(email.button_label));
  std::string site_raw = strx::Trim(brand.site_url);
  std::string site = EscapeHTML(site_raw);
  std::string logo = EscapeHTML(strx::Trim(brand.logo_url));
  std::string name = EscapeHTML(kProductName);
  std::string tagline = EscapeHTML(strx::Trim(brand.tagline));

  std::string out;
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1\"><meta http-equiv=\"x-ua-compatible\" "
         "content=\"ie=edge\"><title>";
  // The title is written even when the heading is blank, which gives "<title></title>".
  out += heading;
  out += "</title></head><body style=\"margin:0;padding:0;"
         "background-color:#F5F7FA;";
  out += kFont;
  out += "\"><table role=\"presentation\" width=\"100%\" cellspacing=\"0\" "
         "cellpadding=\"0\" border=\"0\" style=\"border-collapse:collapse;"
         "background-color:#F5F7FA;\"><tr><td align=\"center\" "
         "style=\"padding:32px 16px;\"><table role=\"presentation\" "
         "width=\"560\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
         "style=\"border-collapse:collapse;width:560px;max-width:560px;"
         "background-color:#FFFFFF;border:1px solid #E2E8F0;\"><tr>"
         "<td style=\"padding:36px 40px 32px 40px;";
  out += kFont;
  out += "\">";
  // The logo is always rendered and links to the site, whether or not the e-mail has a heading.
  out += "<a href=\"" + site + "\" style=\"text-decoration:none;\">";
  out += "<img src=\"" + logo + "\" width=\"140\" alt=\"" + name +
         "\" style=\"display:block;border:0;outline:none;"
         "text-decoration:none;width:140px;height:auto;margin:0 0 28px 0;"
         "\"></a>";
  if (!heading.empty()) {
    out += "<h1 style=\"margin:0 0 16px 0;";
    out += kFont;
    out += "font-size:22px;line-height:1.3;font-weight:bold;color:#0F172A;\">";
    out += heading + "</h1>";
  }
  for (size_t i = 0; i < email.paragraphs.size(); ++i) {
    std::string text = strx::Trim(email.paragraphs[i]);
    if (text.empty()) continue;
    bool last = i + 1 == email.paragraphs.size();
    out += "<p style=\"margin:";
    // The last paragraph, judged by index, gets the wider 28px bottom margin that separates it
    // from the button; a blank last paragraph is skipped, so no paragraph gets it.
    out += last ? "0 0 28px 0" : "0 0 12px 0";
    out += ";";
    out += kFont;
    out += "font-size:16px;line-height:1.55;color:#334155;\">";
    out += EscapeHTML(text) + "</p>";
  }
  // The button needs both a label and a link; with either one blank, it is omitted.
  if (!label.empty() && !link.empty()) out += RenderEmailButton(link, label);
  // The fallback depends only on the flag and the link, so a blank label with a link still shows
  // the fallback text without a button.
  if (email.show_link_fallback && !link.empty()) {
    out += "<p style=\"margin:0 0 8px 0;";
    out += kFont;
    out += "font-size:12px;line-height:1.5;color:#64748B;\">Button not "
           "working? Copy and paste this link into your browser:</p>";
    out += "<p style=\"margin:0 0 24px 0;";
    out += kFont;
    out += "font-size:12px;line-height:1.5;word-break:break-all;\">";
    // The escaped link serves as both href and visible text, so "a&b" appears as "a&amp;b" in both
    // places.
    out += "<a href=\"" + link +
           "\" style=\"color:#64748B;text-decoration:underline;\">" + link +
           "</a></p>";
  }
  for (size_t i = 0; i < email.notes.size(); ++i) {
    std::string text = strx::Trim(email.notes[i]);
    if (text.empty()) continue;
    // The last note by index gets a 32px margin that separates it from the footer rule; a blank
    // last note leaves every note at 12px.
    bool last = i + 1 == email.notes.size();
    out += "<p style=\"margin:";
    out += last ? "0 0 32px 0" : "0 0 12px 0";
    out += ";";
    out += kFont;
    out += "font-size:14px;line-height:1.5;color:#64748B;\">";
    out += EscapeHTML(text) + "</p>";
  }
  out += "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" "
         "cellpadding=\"0\" border=\"0\" style=\"border-collapse:collapse;\">"
         "<tr><td style=\"border-top:1px solid #E2E8F0;padding:20px 0 0 0;";
  out += kFont;
  out += "font-size:12px;line-height:1.5;color:#94A3B8;\">";
  out += name + "<br>" + tagline + "<br>";
  out += "<a href=\"" + site +
         "\" style=\"color:#94A3B8;text-decoration:underline;\">" +
         EscapeHTML(FooterSiteText(site_raw)) + "</a>";
  // Closes the footer table, the 560px content table and the full-width outer table, in that
  // order.
  out += "</td></tr></table></td></tr></table></td></tr></table></body></html>";
  return out;
}

// First element is the plain text, second the HTML, matching the order of Message.body and
// Message.html_body in VerificationMessage.
std::pair<std::string, std::string> RenderTransactional(
    const TransactionalEmail& email, const Brand& brand) {
  return {RenderTransactionalPlain(email, brand),
          RenderTransactionalHTML(email, brand)};
}

// The link becomes the button URL, and with show_link_fallback set it is also shown as a
// copy-paste fallback in HTML; in plain text it follows the second paragraph, whose final "."
// turns into ":".
Message VerificationMessage(std::string_view recipient, std::string_view link,
                            const Brand& brand) {
  TransactionalEmail email{
      .heading = "Verify your email address",
      .paragraphs = {"Thanks for signing up for Quarvel.",
                     "Verify your email address to activate your account."},
      .button_label = "Verify Email",
      .button_url = std::string(link),
      .show_link_fallback = true,
      .notes = {"This verification link expires in 24 hours.",
                "If you didn't create a Quarvel account, you can safely "
                "ignore this email."},
  };
  // Both bodies are rendered from the same email value and then moved into the Message.
  auto [plain, html] = RenderTransactional(email, brand);
  return Message{.to = std::string(recipient),
                 .subject = "Verify your Quarvel account",
                 .body = std::move(plain),
                 .html_body = std::move(html),
                 .purpose = "signup_verification"};
}

}  // namespace mirelo::mail
