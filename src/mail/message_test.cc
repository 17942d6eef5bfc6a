/*
 * Tests address checks, log-label choice, quoted-printable encoding, boundary generation and
 * complete message text, mostly as tables of input and expected output. Complete messages use a
 * fixed random source, so the boundary, and with it the whole text, is known in advance.
 */
#include "mail/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "encerr/error.h"

namespace mirelo::mail {
namespace {

// Each rejection rule is covered once, along with inputs that pass only because the checks are
// loose.
TEST(LooksLikeEmailTest, Table) {
  std::string local_253(250, 'a');  // + "@b.c" = 254 bytes
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"ann@example.org", true},
      {"ann@localhost", false},         // domain without a dot
      {"@example.org", false},          // at sign first
      {"ann@", false},                  // at sign last
      {"ann@@example.org", true},       // only the last at sign counts
      {"ann@example.", true},           // the domain only needs a dot
      {"ann@.", true},
      {"ann @example.org", false},
      {"ann@exa\tmple.org", false},
      {"ann@example.org\n", false},
      {"ann\xc3\xa9@example.org", false},  // non-ASCII
      {"annexample.org", false},
      {local_253 + "@b.c", true},
      {local_253 + "a@b.c", false},     // 255 bytes
      {" ann@example.org", false},      // not trimmed here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeEmail(c.address), c.want) << c.address;
  }
}

// An explicit purpose wins after trimming; a blank one falls back to the subject prefixes.
TEST(MessagePurposeTest, ExplicitElseFromSubject) {
  struct Case {
    std::string purpose, subject, want;
  } cases[] = {
      {" job.failed ", "Verify your account", "job.failed"},
      {"", "Verify your Quarvel account", "signup_verification"},
      {"  ", "Quarvel Job failed: nightly", "job_failed"},
      {"", "Quarvel Job completed: nightly", "job_succeeded"},
      {"", "Hello", "email"},
  };
  for (const Case& c : cases) {
    Message m{.subject = c.subject, .purpose = c.purpose};
    EXPECT_EQ(MessagePurpose(m), c.want) << c.subject;
  }
}

// Each case isolates one encoding rule, such as CRLF and a lone CR both becoming one CRLF, or a
// blank that is encoded only before a break.
TEST(QuotedPrintableTest, Table) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"plain ascii", "Hello world", "Hello world"},
      {"equals sign", "a=b", "a=3Db"},
      {"utf-8 upper hex", "caf\xc3\xa9", "caf=C3=A9"},
      {"LF becomes CRLF", "a\nb\n", "a\r\nb\r\n"},
      {"CRLF stays one break", "a\r\nb", "a\r\nb"},
      {"lone CR is a break", "a\rb", "a\r\nb"},
      {"blank before break", "a \nb", "a=20\r\nb"},
      {"tab at the end", "a\t", "a=09"},
      {"inner blanks stay", "a b\tc", "a b\tc"},
      {"no trailing break added", "x", "x"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotedPrintableBody(c.in), c.want) << c.name;
  }
}

TEST(QuotedPrintableTest, LongLinesBreakSoftlyWithinSeventySix) {
  // The 200 x bytes split at soft breaks into lines of 75, 75 and 50. The 74 y bytes then leave a
  // single free position, so the first encoded UTF-8 byte must move to a new line.
  std::string in(200, 'x');
  in += "\n" + std::string(74, 'y') + "\xc3\xa9";
  std::string out = QuotedPrintableBody(in);
  size_t start = 0;
  std::string decoded;
  // Undoes only the soft breaks: a line ending in "=" is joined to the next and any other line
  // gets a line feed, while encoded bytes stay as =XX.
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    EXPECT_LE(line.size(), 76u) << line;
    if (line.ends_with('=')) {
      decoded += line.substr(0, line.size() - 1);
    } else {
      decoded += line + "\n";
    }
    start = end + 2;
  }
  // An encoded byte is never split by a soft break.
  EXPECT_EQ(decoded, std::string(200, 'x') + "\n" + std::string(74, 'y') +
                         "=C3=A9\n");
  // The input ends without a line feed, so the output must end without CRLF.
  EXPECT_FALSE(out.ends_with("\r\n"));
}

TEST(MimeBoundaryTest, RandomAndFallback) {
  std::string a = MimeBoundary();
  std::string b = MimeBoundary();
  EXPECT_TRUE(RE2::FullMatch(a, R"(----=_Quarvel_[0-9a-f]{24})")) << a;
  // Two calls on the system source must give different boundaries.
  EXPECT_NE(a, b);
  RandomSource broken = [](size_t) -> Result<std::string> {
    return std::unexpected(encerr::Error("no entropy"));
  };
  EXPECT_EQ(MimeBoundary(broken), "----=_Quarvel_Alt_boundary");
}

// Returns n copies of one byte, so the boundary's hex part is that byte's two digits repeated
// twelve times.
RandomSource FixedRandom() {
  return [](size_t n) -> Result<std::string> { return std::string(n, '\xab'); };
}

TEST(FormatMessageTest, PlainOnlyIsUnencodedWithFiveHeaders) {
  // Whitespace-only HTML selects the plain-only form. The body's CRLF becomes LF, the "=" and
  // UTF-8 bytes stay unencoded, and the subject's CRLF collapses to a blank, so no Bcc header
  // appears.
  Message m{.to = "ann@example.org",
            .subject = "Quarvel Job failed: x\r\nBcc: eve@example.org",
            .body = "a\r\nb = caf\xc3\xa9 ",
            .html_body = " \t "};
  // SanitizeHeader trims the blanks around the recipient.
  std::string out = FormatMessage("Quarvel <q@example.org>", " ann@example.org ",
                                  m, FixedRandom());
  EXPECT_EQ(out,
            "From: Quarvel <q@example.org>\r\n"
            "To: ann@example.org\r\n"
            "Subject: Quarvel Job failed: x Bcc: eve@example.org\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "a\nb = caf\xc3\xa9 \r\n");
}

TEST(FormatMessageTest, AlternativeHasTwoQuotedParts) {
  // The HTML is trimmed, so its trailing line feed is gone and WriteQuotedPart adds the CRLF; the
  // plain part's final blank becomes =20.
  Message m{.to = "ann@example.org",
            .subject = "Hi",
            .body = "line one\r\nend ",
            .html_body = "  <p>x=1</p>\n"};
  std::string out =
      FormatMessage("q@example.org", "ann@example.org", m, FixedRandom());
  std::string b = "----=_Quarvel_abababababababababababab";
  EXPECT_EQ(out,
            "From: q@example.org\r\n"
            "To: ann@example.org\r\n"
            "Subject: Hi\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n"
            "\r\n"
            "--" + b + "\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "line one\r\nend=20\r\n"
            "--" + b + "\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>x=3D1</p>\r\n"
            "--" + b + "--\r\n");
}

TEST(FormatMessageTest, EmptyPlainTextGivesEmptyPart) {
  Message m{.to = "a@b.c", .subject = "s", .body = "", .html_body = "<b>x</b>"};
  std::string out = FormatMessage("q@b.c", "a@b.c", m, FixedRandom());
  // Empty plain text encodes to nothing, yet a CRLF still follows the blank line after the part
  // headers, before the next delimiter.
  EXPECT_NE(out.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n\r\n"
                     "--"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace mirelo::mail
