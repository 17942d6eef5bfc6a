/*
 * Reads EPSG codes from requested CRS strings and from WKT or PROJJSON text, using three
 * precompiled RE2 patterns. For WKT, unit, ellipsoid, method and similar nested clauses are cut
 * out first, so the identifier left is the CRS's own. If that finds nothing, the raw text, then
 * PROJJSON ids, then a WGS 84 shape test are tried in that order. Every code found must also pass
 * IsLayerEPSG, which rejects a fixed list of non-CRS codes.
 */
#include "dataset/crs.h"
#include "strx/ascii.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace mirelo::dataset {
namespace {

using strx::TrimSpace;

struct Patterns {
  // Anchored and case-insensitive: only "EPSG:" and one to eight digits, with nothing else once
  // the text is trimmed.
  RE2 target{R"((?i)^EPSG:([0-9]{1,8})$)"};
  RE2 authority{
      R"re((?i)(?:AUTHORITY|ID)\s*\[\s*"EPSG"\s*,\s*"?([0-9]+)"?\s*\])re"};
  RE2 projjson{
      R"re((?i)"authority"\s*:\s*"EPSG"\s*,\s*"code"\s*:\s*([0-9]+))re"};
};

const Patterns& Compiled() {
  // Built on first use and never freed; every call shares the same compiled patterns.
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// Codes of a projection method, ellipsoids, the Greenwich meridian and
// units: they occur in CRS definitions but never name a layer's CRS.
constexpr std::array<std::string_view, 10> kNonCRSCodes = {
    "1024", "7019", "7030", "8901", "9001",
    "9002", "9003", "9101", "9102", "9122"};

constexpr std::array<std::string_view, 15> kAuxiliaryKeywords = {
    "LENGTHUNIT", "ANGLEUNIT", "SCALEUNIT", "ELLIPSOID", "SPHEROID",
    "PARAMETER",  "CONVERSION", "ENSEMBLE", "PRIMEM",   "METHOD",
    "MEMBER",     "USAGE",     "AXIS",      "UNIT",     "CS"};

// The last match of re in text whose code passes the layer-code test.
std::string LastLayerCode(const RE2& re, std::string_view text) {
  std::vector<std::string> codes;
  re2::StringPiece input(text.data(), text.size());
  std::string digits;
  while (RE2::FindAndConsume(&input, re, &digits)) codes.push_back(digits);
  // The matches are walked from the last one back, because in WKT a clause's own identifier
  // follows the identifiers of its nested clauses.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    std::string code = "EPSG:" + *it;
    if (IsLayerEPSG(code)) return code;
  }
  return "";
}

std::string EPSGFromAuthIDs(std::string_view text) {
  return LastLayerCode(Compiled().authority, text);
}

bool IsWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// The earliest auxiliary clause as [start, end) of text; false when there
// is none or the earliest one is never closed.
bool NextWKTClause(std::string_view text, size_t& start, size_t& end) {
  const std::string upper = strx::Upper(text);
  size_t best = std::string::npos;
  size_t best_open = 0;
  for (std::string_view kw : kAuxiliaryKeywords) {
    for (size_t from = 0;;) {
      size_t pos = upper.find(kw, from);
      // An occurrence at or after the earliest clause found so far cannot win, so the search for
      // this keyword stops there.
      if (pos == std::string::npos || pos >= best) break;
      size_t open = pos + kw.size();
      // A keyword counts only when "[" follows it directly and no letter, digit or underscore
      // precedes it, so the UNIT inside LENGTHUNIT is not taken.
      if (open < upper.size() && upper[open] == '[' &&
          (pos == 0 || !IsWordByte(upper[pos - 1]))) {
        best = pos;
        best_open = open;
        break;
      }
      from = pos + 1;
    }
  }
  if (best == std::string::npos) return false;
  int depth = 0;
  // Depth starts with the keyword's own "[", so the clause ends at the bracket that brings depth
  // back to zero; for example, UNIT["m",1,AUTHORITY["EPSG","9001"]] is removed whole.
  for (size_t i = best_open; i < upper.size(); ++i) {
    if (upper[i] == '[') {
      ++depth;
    } else if (upper[i] == ']' && --depth == 0) {
      start = best;
      end = i + 1;
      return true;
    }
  }
  return false;
}

std::string StripWKTAuxiliary(std::string_view text) {
  std::string out(text);
  size_t start = 0;
  // Removing one clause and rescanning handles clauses that follow each other; an unclosed clause
  // stops the loop and keeps what was removed so far.
  size_t end = 0;
  while (NextWKTClause(out, start, end)) out.erase(start, end - start);
  return out;
}

bool GeographicWGS84(std::string_view text) {
  const std::string upper = strx::Upper(text);
  auto has = [&](std::string_view s) {
    return upper.find(s) != std::string::npos;
  };
  // The definition must be geographic and not projected, carry the WGS 84 semi-major axis, and use
  // one of three spellings of the name.
  return !has("PROJCS") && !has("PROJCRS") && (has("GEOGCS") || has("GEOGCRS")) &&
         has("6378137") && (has("WGS84") || has("WGS 84") || has("WGS_1984"));
}

}  // namespace

Result<std::string> NormalizeCRS(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // Blank input is a success with empty text, not an error.
  if (trimmed.empty()) return std::string();
  std::string digits;
  if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()),
                      Compiled().target, &digits)) {
    return Fail(encerr::Error::New(
        "invalid_target_crs", "The CRS must be an EPSG code such as EPSG:4326.",
        {{"target_crs", std::string(text)}}));
  }
  return "EPSG:" + digits;
}

bool IsLayerEPSG(std::string_view text) {
  std::string upper = strx::Upper(TrimSpace(text));
  if (!upper.starts_with("EPSG:")) return false;
  std::string_view code = std::string_view(upper).substr(5);
  for (std::string_view non_crs : kNonCRSCodes) {
    if (code == non_crs) return false;
  }
  return true;
}

std::string EPSGFromWKT(std::string_view text) {
  if (text.empty()) return "";
  if (std::string code = EPSGFromAuthIDs(StripWKTAuxiliary(text));
      !code.empty()) {
    return code;
  }
  if (std::string code = EPSGFromAuthIDs(text); !code.empty()) return code;
  if (std::string code = LastLayerCode(Compiled().projjson, text);
      !code.empty()) {
    return code;
  }
  if (GeographicWGS84(text)) return "EPSG:4326";
  return "";
}

}  // namespace mirelo::dataset
