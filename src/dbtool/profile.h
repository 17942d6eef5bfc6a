// One database product as its connector describes it (names, GDAL driver,
// password pattern, rule table) and the steps every connector takes with
// it: the "unavailable" error, masking credentials out of tool output, and
// classifying a failed run by the product's rules.
#ifndef MIRELO_DBTOOL_PROFILE_H_
#define MIRELO_DBTOOL_PROFILE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dbtool/rules.h"
#include "dbtool/settings.h"
#include "encerr/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace mirelo::dbtool {

struct Profile {
  // As the unavailable error names the product: "MySQL / MariaDB".
  std::string product = {};
  // The GDAL driver, the unavailable error's "driver" detail: "MySQL".
  std::string tool = {};
  // "mysql_unavailable"; empty for a product that is always there.
  std::string unavailable_code = {};
  // An RE2 pattern for credentials quoted in a datasource text and its
  // rewrite ("(password=)([^,]+)" and "\\1***"); empty: the password alone
  // is masked.
  std::string password_pattern = {};
  std::string password_rewrite = {};
  // The error code, connection product and catch-all of failed runs, and
  // the ordered rules over their lower-cased output.
  Table table = {};
  ExcerptStyle style = {};
  // A product whose output needs its own reading replaces the default
  // excerpt (Excerpt with style) or matching text (Lower).
  std::string (*excerpt)(std::string_view masked) = nullptr;
  std::string (*classify)(std::string_view masked) = nullptr;
};

// A failed run's output once masked: its excerpt, the text the rules are
// matched against, and the first rule that matched (nullptr: none).
struct Reading {
  std::string excerpt;
  std::string text;
  const Rule* rule = nullptr;
};

// A profile with its password pattern compiled; built once per connector
// and shared read-only afterwards.
class Connector {
 public:
  explicit Connector(Profile profile);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const Profile& profile() const { return profile_; }

  // "<unavailable_code>": "<product> is not available in this Quarvel
  // runtime." (or "<product> writes are not available …"), details
  // {"driver": tool}.
  encerr::Error Unavailable(bool write) const;

  // The password (4 bytes or more) and every match of the password pattern
  // replaced by "***".
  std::string Redact(std::string_view text, std::string_view password) const;

  // The coded error of the run's chain when it is a time-out, the runtime's
  // unavailable error or this product's: those reach the user unchanged.
  std::optional<encerr::Error> PassThrough(
      const encerr::Error* run_error) const;

  // Combines, masks, excerpts and matches the output of a failed run.
  Reading Read(std::string_view out, std::string_view err,
               const encerr::Error* run_error, std::string_view password) const;

  // The error for a reading: the matched rule's message (RuleMessage) under
  // the table's code (the unavailable code for kUnavailableRule), with
  // details plus "detail" when there is an excerpt.
  encerr::Error Classified(const Reading& reading, nlohmann::json details,
                           std::string_view host, int port) const;

  // PassThrough, else Read then Classified.
  encerr::Error MapError(std::string_view out, std::string_view err,
                         const encerr::Error* run_error,
                         std::string_view password, nlohmann::json details,
                         std::string_view host, int port) const;

 private:
  Profile profile_;
  std::unique_ptr<const re2::RE2> password_re_;  // null without a pattern
};

// An "invalid_parameter" error re-coded for the source or destination form
// it came from; any other error unchanged.
encerr::Error WrapSource(const encerr::Error& err);
encerr::Error WrapDest(const encerr::Error& err);

}  // namespace mirelo::dbtool

#endif  // MIRELO_DBTOOL_PROFILE_H_
