// Keyword rules that read a schedule, a time of day, a write mode, an
// output format and an EPSG code from the user's own prompt.
#include <re2/re2.h>

#include <array>
#include <string_view>

#include "pipelines/draft.h"
#include "strx/ascii.h"

namespace mirelo::pipelines {

namespace {

// Built once; RE2's \b is an ASCII word boundary, as the rules expect.
const RE2& WeekdayPattern() {
  // Case-insensitive and whole-word only, so "Mondays" does not match and "on Mondays at 9am"
  // yields no weekly schedule.
  static const RE2 re("(?i)\\b(monday|tuesday|wednesday|thursday|friday|saturday|sunday)\\b");
  return re;
}
const RE2& ClockPattern() {
  // Takes the first one- or two-digit word, with an optional ":MM" and am/pm in dotted or plain
  // form. Nothing ties it to "at", so an earlier small number in the prompt is read as the hour.
  static const RE2 re("(?i)\\b(\\d{1,2})(?::(\\d{2}))?\\s*(a\\.?m\\.?|p\\.?m\\.?)?\\b");
  return re;
}
const RE2& EPSGPattern() {
  // The closing \b rejects codes longer than eight digits outright instead of reading their first
  // eight.
  static const RE2 re("(?i)\\bEPSG:(\\d{1,8})\\b");
  return re;
}
const RE2& URLPattern() {
  // Stops only at whitespace, angle brackets and quotes, so trailing sentence punctuation such as
  // a final "." stays in the captured URL.
  static const RE2 re("(https?://[^\\s<>\"']+)");
  return re;
}

// Plain case-sensitive substring test; callers lowercase first. A hit inside a longer word counts,
// e.g. "replace" in "replace_text".
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Destination types that spell the write mode "overwrite"; TableKind lists those that spell it
// "replace".
bool FileKind(std::string_view t) { return t == "s3" || t == "sftp" || t == "azureblob"; }
bool TableKind(std::string_view t) {
  return t == "postgis" || t == "sqlserver" || t == "mysql" || t == "oracle" || t == "duckdb" ||
         t == "bigquery" || t == "snowflake";
}

}  // namespace

std::optional<Clock> InferClock(std::string_view text) {
  // Checked before the regex and as substrings, so "afternoon" also yields 12:00. The check is
  // case-sensitive, which works because InferSchedule passes lowercased text.
  if (text.find("midnight") != std::string_view::npos) return Clock{0, 0};
  if (text.find("noon") != std::string_view::npos) return Clock{12, 0};
  std::string hour_text, minute_text, half;
  re2::StringPiece input(text.data(), text.size());
  if (!RE2::PartialMatch(input, ClockPattern(), &hour_text, &minute_text, &half)) {
    return std::nullopt;
  }
  // At most two digits are captured, so stoi cannot overflow.
  int hour = std::stoi(hour_text);
  int minute = minute_text.empty() ? 0 : std::stoi(minute_text);
  std::string h;
  // Drops the dots so "p.m." and "pm" compare alike.
  for (char c : half) {
    if (c != '.') h += c;
  }
  h = strx::Lower(h);
  // 12am becomes hour 0 and 1–11pm gain 12, e.g. 7:30 pm → 19:30. 12pm stays 12.
  if (h == "am" && hour == 12) hour = 0;
  if (h == "pm" && hour < 12) hour += 12;
  // Out-of-range values such as 24:00, or a leading "45", reject the clock instead of wrapping it.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  return Clock{hour, minute};
}

std::optional<Schedule> InferSchedule(std::string_view prompt, std::string_view zone) {
  const std::string text = strx::Lower(prompt);
  Schedule s;
  s.timezone = std::string(zone);
  // Hourly wins over every later rule and needs no clock; the hour stays unset.
  if (ContainsAny(text, {"every hour", "hourly"})) {
    s.kind = "hourly";
    s.minute = 0;
    s.interval = 1;
    return s;
  }
  if (ContainsAny(text, {"every day", "daily", "every night"})) {
    std::optional<Clock> clock = InferClock(text);
    if (!clock) return std::nullopt;
    s.kind = "daily";
    s.hour = clock->hour;
    s.minute = clock->minute;
    return s;
  }
  // Reached only when no hourly or daily words appeared. A weekly schedule needs both a weekday
  // and a clock, or none is returned.
  std::string day;
  if (!RE2::PartialMatch(text, WeekdayPattern(), &day)) return std::nullopt;
  std::optional<Clock> clock = InferClock(text);
  if (!clock) return std::nullopt;
  s.kind = "weekly";
  s.weekday = strx::Lower(day);
  s.hour = clock->hour;
  s.minute = clock->minute;
  return s;
}

// Maps the two synonyms onto the spelling each destination family uses. Other types get the
// trimmed, lowercased mode unchanged.
std::string NormalizeWriteMode(std::string_view dest_type, std::string_view mode) {
  std::string m = strx::Lower(strx::TrimSpace(mode));
  if (FileKind(dest_type) && m == "replace") return "overwrite";
  if (TableKind(dest_type) && m == "overwrite") return "replace";
  return m;
}

std::optional<std::string> InferWriteMode(std::string_view prompt, std::string_view dest_type) {
  const std::string text = strx::Lower(prompt);
  // The order of checks sets precedence: a prompt with both "replace" and "append" yields the
  // replace mode.
  if (ContainsAny(text, {"replace", "replacing", "replaced"})) {
    return NormalizeWriteMode(dest_type, "replace");
  }
  if (ContainsAny(text, {"overwrite", "overwriting", "overwrites", "overwritten"})) {
    return NormalizeWriteMode(dest_type, "overwrite");
  }
  if (ContainsAny(text, {"append", "appending"})) return "append";
  if (ContainsAny(text, {"fail if exists", "create if not"})) return "create";
  return std::nullopt;
}

std::string InferOutputFormat(std::string_view prompt) {
  const std::string text = strx::Lower(prompt);
  // GeoPackage is tested first, so "convert GeoJSON to GeoPackage" yields "GPKG". "shp" matches as
  // a substring, as in "roads.shp".
  if (ContainsAny(text, {"geopackage", "gpkg"})) return "GPKG";
  if (text.find("geojson") != std::string::npos) return "GeoJSON";
  if (ContainsAny(text, {"shapefile", "shp"})) return "ESRI Shapefile";
  return {};
}

// Returns the uppercase "EPSG:" prefix whatever case the prompt used, or empty when no code is
// found.
std::string InferEPSG(std::string_view prompt) {
  std::string digits;
  re2::StringPiece input(prompt.data(), prompt.size());
  if (!RE2::PartialMatch(input, EPSGPattern(), &digits)) return {};
  return "EPSG:" + digits;
}

// FindAndConsume advances input past each match, so every URL is collected in prompt order,
// duplicates included.
std::vector<std::string> PromptURLs(std::string_view prompt) {
  std::vector<std::string> out;
  re2::StringPiece input(prompt.data(), prompt.size());
  std::string url;
  while (RE2::FindAndConsume(&input, URLPattern(), &url)) out.push_back(url);
  return out;
}

}  // namespace mirelo::pipelines
