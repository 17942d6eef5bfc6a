// Environment files: KEY=VALUE lines applied to the process environment
// before the configuration is read, never overriding a variable that is
// already present (a variable set to the empty text counts as present).
//
// Syntax, one item per line (lines end with LF; a CR before it is dropped; a
// UTF-8 byte-order mark at the start of the file is ignored; at most 1 MiB a
// line, line end included):
//   blank lines and lines starting with "#" are ignored;
//   [export ]KEY=VALUE, "export" in any letter case followed by one space;
//   KEY is letters, digits (any script) and underscores;
//   VALUE is 'literal', "escaped" (\n \t \" \\, a backslash before any other
//   character keeps that character) or unquoted, where " #" starts an inline
//   comment; a quoted value must end the line.
#ifndef MIRELO_CONFIG_ENVFILE_H_
#define MIRELO_CONFIG_ENVFILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::config {

// The files the server applies after the one named by MIRELO_CONFIG, in
// order; each is skipped silently when it does not exist.
inline constexpr std::string_view kEnvFiles[] = {
    "mirelo.env", "/etc/mirelo/mirelo.env", "/usr/share/quarvel/runtime.env"};

// One parsed line. assignment is false for blank and comment lines.
struct EnvLine {
  bool assignment = false;
  std::string key;
  std::string value;
};

// Parses one line (without its line end). Errors are plain and unprefixed:
// "expected KEY=VALUE", "invalid environment variable name",
// "invalid environment variable name \"a-b\"", "unterminated quoted value",
// "unterminated escape in quoted value".
Result<EnvLine> ParseEnvLine(std::string_view line);

// The value text after "=" with its quotes or inline comment resolved.
Result<std::string> UnquoteEnvValue(std::string_view raw);

using EnvAction = std::function<Status(const std::string& key,
                                       const std::string& value)>;

// Reads the file and calls action for each assignment in file order,
// stopping at the first error. Errors: "open env file: open PATH: REASON"
// (tagged "not_exist" when the file is missing), "read env file: ...",
// and "PATH:LINE: CAUSE" for a bad line or a failing action.
Status WalkEnvFile(const std::string& path, const EnvAction& action);

// Applies one file to the process environment; a key already present is
// left alone, so within a file the first line naming a key wins.
// A refused variable gives "set KEY: CAUSE".
Status ApplyEnvFile(const std::string& path);

// Server start-up: the file named by MIRELO_CONFIG (which must exist), then
// each existing file of kEnvFiles. The first error stops; variables already
// set stay set.
Status LoadEnvFiles();

// The local administration commands: kEnvFiles only, MIRELO_CONFIG ignored.
Status LoadFixedEnvFiles();

}  // namespace mirelo::config

#endif  // MIRELO_CONFIG_ENVFILE_H_
