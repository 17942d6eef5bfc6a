/*
 * Tests the mail renderers through VerificationMessage and RenderTransactional. One test compares
 * the whole plain body. Another checks key fragments of the HTML: single-line output, the opening
 * frame, the footer, escaping of links and apostrophes, the button markup and the margins of the
 * last paragraph and last note. A third covers blank and missing fields.
 */
#include "mail/transactional.h"

#include <string>

#include <gtest/gtest.h>

namespace mirelo::mail {
namespace {

// Its tagline differs from kTagline, so the footers show that the renderers use brand.tagline.
const Brand kBrand{"https://data.example.org", "https://data.example.org/logo.png",
                   "Geodata, moved."};

// Substring check used for HTML fragments, because the full document is too long to compare
// exactly.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Compares the entire plain body, which pins the order of blocks, the colon replacing the final
// period and the link placed after the last paragraph.
TEST(VerificationMessageTest, PlainBodyLineByLine) {
  Message m = VerificationMessage("ann@example.org",
                                  "https://data.example.org/api/v1/auth/verify?token=t1",
                                  kBrand);
  EXPECT_EQ(m.to, "ann@example.org");
  EXPECT_EQ(m.subject, "Verify your Quarvel account");
  EXPECT_EQ(m.purpose, "signup_verification");
  EXPECT_EQ(m.body,
            "Quarvel\n\n"
            "Verify your email address\n\n"
            "Thanks for signing up for Quarvel.\n\n"
            "Verify your email address to activate your account:\n\n"
            "https://data.example.org/api/v1/auth/verify?token=t1\n\n"
            "This verification link expires in 24 hours.\n\n"
            "If you didn't create a Quarvel account, you can safely ignore "
            "this email.\n\n"
            "Quarvel\nGeodata, moved.\nhttps://data.example.org\n");
}

// The link contains "&", so the test can check that it is escaped as "&amp;" in both the button
// href and the fallback text.
TEST(VerificationMessageTest, HtmlFrameAndEscapes) {
  Message m = VerificationMessage("ann@example.org",
                                  "https://x.org/verify?token=a&b=1", kBrand);
  const std::string& h = m.html_body;
  // The HTML is built without newlines, so no '\n' may appear anywhere.
  EXPECT_EQ(h.find('\n'), std::string::npos);
  EXPECT_TRUE(h.starts_with(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"x-ua-compatible\" content=\"ie=edge\">"
      "<title>Verify your email address</title></head>"
      "<body style=\"margin:0;padding:0;background-color:#F5F7FA;"
      "font-family:Arial, Helvetica, sans-serif;\">"))
      << h;
  EXPECT_TRUE(h.ends_with(
      "Quarvel<br>Geodata, moved.<br><a href=\"https://data.example.org\" "
      "style=\"color:#94A3B8;text-decoration:underline;\">data.example.org</a>"
      "</td></tr></table></td></tr></table></td></tr></table></body></html>"));
  // The apostrophe in the second note must appear as "&#39;".
  EXPECT_TRUE(Has(h, "didn&#39;t create"));
  EXPECT_TRUE(Has(
      h, "<tr><td align=\"center\" bgcolor=\"#00A887\" style=\"background-color:"
         "#00A887;border-radius:6px;padding:14px 28px;\"><a "
         "href=\"https://x.org/verify?token=a&amp;b=1\" target=\"_blank\" "
         "style=\"display:inline-block;font-family:Arial, Helvetica, "
         "sans-serif;font-size:16px;line-height:1.2;font-weight:bold;"
         "color:#ffffff;text-decoration:none;\">Verify Email</a></td></tr>"));
  EXPECT_TRUE(Has(h, "color:#64748B;text-decoration:underline;\">"
                     "https://x.org/verify?token=a&amp;b=1</a></p>"));
  EXPECT_TRUE(Has(h, "<img src=\"https://data.example.org/logo.png\" "
                     "width=\"140\" alt=\"Quarvel\" style=\"display:block;"));
  // Margins: the last paragraph and the last note close their blocks.
  EXPECT_TRUE(Has(h, "<p style=\"margin:0 0 28px 0;font-family:Arial, "
                     "Helvetica, sans-serif;font-size:16px;line-height:1.55;"
                     "color:#334155;\">Verify your email address to activate"));
  EXPECT_TRUE(Has(h, "<p style=\"margin:0 0 32px 0;font-family:Arial, "
                     "Helvetica, sans-serif;font-size:14px;line-height:1.5;"
                     "color:#64748B;\">If you didn&#39;t"));
}

// Covers a blank heading, a blank last paragraph, a blank button label and an empty button URL.
TEST(RenderTransactionalTest, EdgeCases) {
  // Blank last paragraph: no link in the plain text, no 28px margin.
  TransactionalEmail e{.heading = "  ",
                       .paragraphs = {"First.", "  "},
                       .button_label = " ",
                       .button_url = "https://x.org/a",
                       .show_link_fallback = true,
                       .notes = {}};
  auto [plain, html] = RenderTransactional(e, kBrand);
  // The link is absent because the only non-blank paragraph is not the last by index.
  EXPECT_EQ(plain, "Quarvel\n\nFirst.\n\nQuarvel\nGeodata, moved.\n"
                   "https://data.example.org\n");
  EXPECT_TRUE(Has(html, "<title></title>"));
  EXPECT_FALSE(Has(html, "<h1"));
  // No paragraph has the 28px margin, because the last paragraph is blank and skipped.
  EXPECT_FALSE(Has(html, "28px 0;font-family:Arial, Helvetica, sans-serif;"
                         "font-size:16px"));
  EXPECT_FALSE(Has(html, "bgcolor"));  // blank label: no button
  // The fallback still appears because it needs only the flag and a link.
  EXPECT_TRUE(Has(html, "Button not working?"));

  // Reassigning with designated initializers resets notes to empty.
  e = {.heading = "A <b> & c",
       .paragraphs = {"Go now!"},
       .button_label = "Go",
       .button_url = "",
       .show_link_fallback = true};
  std::tie(plain, html) = RenderTransactional(e, kBrand);
  EXPECT_TRUE(Has(plain, "Quarvel\n\nA <b> & c\n\nGo now!\n\nQuarvel\n"));
  EXPECT_TRUE(Has(html, "<title>A &lt;b&gt; &amp; c</title>"));
  EXPECT_FALSE(Has(html, "bgcolor"));
  // An empty URL removes both the button and the fallback, even though the label is set.
  EXPECT_FALSE(Has(html, "Button not working?"));

  e.button_url = "https://x.org/b";
  std::tie(plain, html) = RenderTransactional(e, kBrand);
  // Only a final "." is turned into ":", so "Go now!" keeps its "!" before the link.
  EXPECT_TRUE(Has(plain, "Go now!\n\nhttps://x.org/b\n\n"));  // "!" stays
}

}  // namespace
}  // namespace mirelo::mail
