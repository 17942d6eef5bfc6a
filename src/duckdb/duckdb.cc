/*
 * Builds the command-line pieces for DuckDB runs and turns their failures into coded errors. The
 * open options point DuckDB at the preinstalled extension directory and then load spatial; the
 * checks cover table names and database filenames. Writer runs are classified by one
 * dbtool::Connector built from a profile of substring rules. SQL Transform runs use MapSQLError
 * instead: it passes some run errors through unchanged, strips workspace paths, hides failures of
 * the runner itself behind one generic error, and otherwise picks a code and message by keyword.
 */
#include "duckdb/duckdb.h"

#include <nlohmann/json.hpp>

#include "dbtool/profile.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::duckdb {

namespace {

using dbtool::Contains;
using dbtool::ContainsAny;
using encerr::Error;
using strx::Lower;
using strx::TrimSpace;

// Writes share the profile's steps; SQL Transform runs read their own way
// (MapSQLError).
const dbtool::Connector& Connector() {
  // The connector is created on first use and never freed, so the returned reference stays valid
  // for the life of the program. Initialization of a function-local static is thread-safe.
  static const auto* connector = new dbtool::Connector(dbtool::Profile{
      .product = "DuckDB",
      .tool = "DuckDB",
      .unavailable_code = "duckdb_unavailable",
      .table = {"duckdb_failed", "DuckDB", "The DuckDB operation failed", {
      {{{{"install spatial"}}, {{"failed to install"}, {"spatial"}}},
        "The DuckDB spatial extension is not provisioned in this runtime."},
      {{{{"extension"},
          {"spatial"},
          {"not found", "could not", "unable to load", "io error"}}},
        "The DuckDB spatial extension could not be loaded."},
      {{{{"already exists", "createlayer failed"}}},
        "The table already exists. Use Replace."},
      {{{{"doesn't exist"}},
         {{"does not exist"}, {"table", "layer", "relation"}},
         {{"unknown table"}},
         {{"not found"}, {"layer"}}},
        "The DuckDB table was not found."},
      {{{{"not recognised as a supported file format",
           "not recognized as a supported file format", "no such file",
           "unable to open"}}},
        "The DuckDB database could not be opened."},
      {{{{"read-only"}}, {{"not support"}, {"creat"}}},
        "DuckDB writes are not available in this Quarvel runtime.",
        dbtool::kUnavailableRule},
      {{{{"geometry type"}, {"does not match", "incompatible"}}},
        "The dataset geometry type does not match the DuckDB table."},
      {{{{"no spatial", "no geometry"}}},
        "The selected table has no spatial layer."},
      }},
      .style = {
          .skip_prefixes = {"exit status", "the following drivers", "-> "},
          .skip_contains = {},
          .important_contains = {"duckdb", "spatial"},
          .important_prefixes = {},
      },
  });
  return *connector;
}

// MapSQLError reuses the writer profile's excerpt style.
const dbtool::ExcerptStyle& Style() { return Connector().profile().style; }

// Expects lowercased text. It detects a name clash in DuckDB's catalog with the table names the
// transform itself uses, rather than with a user's own names.
bool IsCatalogCollision(std::string_view t) {
  if (Contains(t, "could not rename") && Contains(t, "raw_source")) return true;
  if (!Contains(t, "another entry with this name already exists")) return false;
  return Contains(t, "raw_source") || Contains(t, "\"source\"") ||
         (Contains(t, "rename") && Contains(t, "source")) ||
         Contains(t, "quarvel_result");
}

// Python-style exception text and the internal marker mean the runner failed, not the user's SQL.
bool IsInternalSQLFailure(std::string_view t) {
  return IsCatalogCollision(t) ||
         ContainsAny(t, {"quarvel_internal:", "unhashable type", "typeerror:",
                         "keyerror:", "attributeerror:",
                         "traceback (most recent call last)"});
}

}  // namespace

std::vector<std::string> OpenOptionsFor(std::string_view driver) {
  std::vector<std::string> opts;
  // Only the adbc driver, compared trimmed and lowercased, gets ADBC_DRIVER=duckdb. For every
  // driver the extension directory is set before LOAD spatial runs.
  if (Lower(TrimSpace(driver)) == "adbc") opts.push_back("ADBC_DRIVER=duckdb");
  opts.push_back("PRELUDE_STATEMENTS=SET extension_directory='" +
                 std::string(kExtensionDir) + "'");
  opts.push_back("PRELUDE_STATEMENTS=LOAD spatial");
  return opts;
}

std::vector<std::string> InputFormatFlag(std::string_view driver) {
  driver = TrimSpace(driver);
  // A blank driver yields no flag, so no input format is forced.
  if (driver.empty()) return {};
  return {"-if", std::string(driver)};
}

// Each option gets its own -oo; for driver "adbc" that makes six arguments added to args.
std::vector<std::string> AppendOpenOptionsFor(std::vector<std::string> args,
                                              std::string_view driver) {
  for (auto& o : OpenOptionsFor(driver)) {
    args.push_back("-oo");
    args.push_back(std::move(o));
  }
  return args;
}

Status ValidateTable(std::string_view table) {
  table = TrimSpace(table);
  if (table.empty()) {
    return Fail(Error::New("invalid_parameter", "A DuckDB table is required."));
  }
  if (!security::IsSafeLayerName(table)) {
    return Fail(Error::New("invalid_parameter", "DuckDB table is not valid."));
  }
  return Ok();
}

Status ValidateFilename(std::string_view filename) {
  const std::string safe = security::SanitizeFilename(filename);
  std::string ext;
  // The extension is taken only after the last slash, so "a.b/file" has none. It is compared
  // lowercased, so "Data.DDB" passes, while "db" or "x.sqlite" fail.
  const size_t slash = safe.rfind('/');
  const size_t dot = safe.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = Lower(std::string_view(safe).substr(dot));
  }
  if (ext != ".duckdb" && ext != ".ddb") {
    return Fail(Error::New("invalid_parameter",
                           "A .duckdb database file is required."));
  }
  return Ok();
}

std::string SafeStem(std::string_view filename) {
  const std::string safe = security::SanitizeFilename(TrimSpace(filename));
  // An empty or "upload" name becomes "layer". A name whose only dot leads, such as ".hidden", is
  // returned whole; "roads.gpkg" gives "roads".
  if (safe.empty() || safe == "upload") return "layer";
  const size_t dot = safe.rfind('.');
  if (dot == std::string::npos || dot == 0) return safe;
  return safe.substr(0, dot);
}

Error Unavailable(bool write) { return Connector().Unavailable(write); }

Error WrapSource(const Error& err) { return dbtool::WrapSource(err); }
Error WrapDest(const Error& err) { return dbtool::WrapDest(err); }

Error MapError(std::string_view first, std::string_view second,
               const Error* run_error, std::string_view table) {
  nlohmann::json details = nlohmann::json::object();
  // The table goes into details only when one is given.
  if (!table.empty()) details["table"] = std::string(table);
  return Connector().MapError(first, second, run_error, "", std::move(details),
                              "", 0);
}

std::string SanitizeSQLError(std::string_view text) {
  // Backslashes become slashes so the prefixes also match such paths. Longer prefixes come first,
  // so "/workspace/work/sql/" goes whole rather than leaving "work/sql/" behind.
  std::string out = dbtool::ReplaceAll(std::string(text), "\\", "/");
  for (auto prefix : {"/workspace/work/sql/", "/workspace/work/", "/workspace/",
                      "/root/.duckdb/extensions/", "/root/.duckdb/",
                      "/usr/lib/x86_64-linux-gnu/", "/tmp/"}) {
    out = dbtool::ReplaceAll(std::move(out), prefix, "");
  }
  return std::string(TrimSpace(out));
}

Error MapSQLError(std::string_view first, std::string_view second,
                  const Error* run_error) {
  // Run errors with these codes keep their own meaning and are returned unchanged.
  if (auto pass = dbtool::PassThrough(
          run_error, {"timeout", "invalid_parameter", "duckdb_unavailable",
                      "runtime_unavailable"})) {
    return *pass;
  }
  std::string joined(first);
  joined += '\n';
  joined += second;
  // Matching uses the lowercased text, but the excerpt keeps the sanitized text's original case.
  const std::string sanitized = SanitizeSQLError(TrimSpace(joined));
  const std::string text = Lower(sanitized);
  // Failures of the runner itself get a generic message, so no internal detail reaches the user.
  if (IsInternalSQLFailure(text)) {
    return Error::New("internal_error", "The SQL Transform failed.");
  }
  const std::string excerpt = dbtool::Excerpt(sanitized, Style());
  nlohmann::json details = nlohmann::json::object();
  if (!excerpt.empty()) details["detail"] = excerpt;
  // The excerpt becomes the message when there is one; the fallback is used only when it is empty.
  auto invalid = [&](const char* fallback) {
    return Error::New("invalid_parameter", excerpt.empty() ? fallback : excerpt,
                      details);
  };
  // Order matters: refused statements and extension installs are checked before syntax, column,
  // function and binder errors.
  if (Contains(text, "not allowed") ||
      (Contains(text, "install") && Contains(text, "extension"))) {
    return invalid("This SQL statement is not allowed in SQL Transform.");
  }
  if (ContainsAny(text, {"parser error", "syntax error", "could not be parsed"})) {
    return invalid("The SQL query has a syntax error.");
  }
  if (Contains(text, "not found") && Contains(text, "column")) {
    return invalid("A referenced column was not found.");
  }
  if (Contains(text, "does not exist") &&
      ContainsAny(text, {"function", "st_"})) {
    return invalid("A SQL function is not available.");
  }
  if (ContainsAny(text, {"binder error", "catalog error"})) {
    return invalid("The SQL query is not valid for this dataset.");
  }
  // Reached only after the user-error checks, so a missing column in text that mentions spatial is
  // still a column error.
  if (Contains(text, "spatial") &&
      ContainsAny(text, {"could not", "not found", "unable to load"})) {
    return Error::New("duckdb_failed",
                      "The DuckDB spatial extension could not be loaded.", details);
  }
  // Anything unmatched is duckdb_failed with the excerpt, or the generic message if the excerpt is
  // empty.
  return Error::New("duckdb_failed",
                    excerpt.empty() ? "The SQL Transform failed." : excerpt, details);
}

}  // namespace mirelo::duckdb
