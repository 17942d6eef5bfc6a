/*
 * Connector keeps one Profile and turns a failed tool run into a coded error. MapError first lets
 * PassThrough return time-outs and unavailable errors unchanged. Otherwise Read joins and masks
 * the output with Redact, builds an excerpt and a lower-cased matching text, and picks the first
 * matching rule, and Classified turns that reading into the error. The password pattern is
 * compiled once, in the constructor, and is only read after that.
 */
#include "dbtool/profile.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "strx/ascii.h"

namespace mirelo::dbtool {

Connector::Connector(Profile profile) : profile_(std::move(profile)) {
  if (!profile_.password_pattern.empty()) {
    // The pattern is compiled only when one is given, so Redact checks password_re_ for null and
    // an empty pattern never runs a regex.
    password_re_ = std::make_unique<const re2::RE2>(profile_.password_pattern);
  }
}

Connector::~Connector() = default;

encerr::Error Connector::Unavailable(bool write) const {
  return DriverUnavailable(profile_.unavailable_code, profile_.product,
                           profile_.tool, write);
}

std::string Connector::Redact(std::string_view text,
                              std::string_view password) const {
  // The literal password is masked first, then the pattern runs: a 3-byte password "abc" is left
  // by MaskPassword, but pattern "(password=)([^,]+)" with rewrite "\\1***" still turns
  // "password=abc,host=x" into "password=***,host=x".
  std::string out = MaskPassword(std::string(text), password);
  if (password_re_ != nullptr) {
    re2::RE2::GlobalReplace(&out, *password_re_, profile_.password_rewrite);
  }
  return out;
}

std::optional<encerr::Error> Connector::PassThrough(
    const encerr::Error* run_error) const {
  // An empty unavailable code is left out of the list, so a coded error whose code is empty is not
  // passed through.
  if (profile_.unavailable_code.empty()) {
    return dbtool::PassThrough(run_error, {"timeout", "runtime_unavailable"});
  }
  return dbtool::PassThrough(run_error, {"timeout", "runtime_unavailable",
                                         profile_.unavailable_code});
}

Reading Connector::Read(std::string_view out, std::string_view err,
                        const encerr::Error* run_error,
                        std::string_view password) const {
  const std::string masked =
      Redact(CombinedText(out, err, run_error), password);
  Reading r;
  // The excerpt keeps the masked text's case. Only the matching text is lower-cased, because the
  // rules match against lower-cased output.
  r.excerpt = profile_.excerpt != nullptr ? profile_.excerpt(masked)
                                          : Excerpt(masked, profile_.style);
  r.text = profile_.classify != nullptr ? profile_.classify(masked)
                                        : strx::Lower(masked);
  r.rule = FirstMatch(profile_.table.rules, r.text);
  return r;
}

encerr::Error Connector::Classified(const Reading& reading,
                                    nlohmann::json details,
                                    std::string_view host, int port) const {
  if (!reading.excerpt.empty()) details["detail"] = reading.excerpt;
  // Only kUnavailableRule swaps in the profile's unavailable code; every other rule, and no match
  // at all, uses the table's code.
  const bool unavailable =
      reading.rule != nullptr && reading.rule->id == kUnavailableRule;
  return encerr::Error::New(
      unavailable ? profile_.unavailable_code : profile_.table.code,
      RuleMessage(profile_.table, reading.rule, reading.excerpt, host, port),
      details);
}

encerr::Error Connector::MapError(std::string_view out, std::string_view err,
                                  const encerr::Error* run_error,
                                  std::string_view password,
                                  nlohmann::json details,
                                  std::string_view host, int port) const {
  // A passed-through error skips reading entirely, so its message is neither masked nor excerpted
  // here.
  if (auto pass = PassThrough(run_error)) return *pass;
  return Classified(Read(out, err, run_error, password), std::move(details),
                    host, port);
}

encerr::Error WrapSource(const encerr::Error& err) {
  return WrapCode(err, "invalid_source");
}

encerr::Error WrapDest(const encerr::Error& err) {
  return WrapCode(err, "invalid_destination");
}

}  // namespace mirelo::dbtool
