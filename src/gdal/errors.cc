/*
 * Turns a failed GDAL tool's standard error into a coded error using an ordered table of phrase
 * rules, and re-codes a step's error into the error an operation reports. MapError lower-cases the
 * text once and walks kRules from top to bottom, so the first rule whose phrase groups all match
 * decides the code. RemapOp and IsReprojectionCause use encerr to look through wrapped errors for
 * a coded one. Excerpt trims tool output for use in error details.
 */
#include "gdal/errors.h"
#include "strx/ascii.h"

#include <cctype>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace mirelo::gdal {
namespace {

// One classification row: an AND of groups, each group an OR of phrases. Phrases are matched as
// substrings of the lower-cased standard error, so they must be written in lower case or they
// never match.
struct Rule {
  // Every group must match; a group matches when any of its phrases occurs.
  std::initializer_list<std::initializer_list<const char*>> all;
  const char* code;
  const char* message;
  // When set, MapError attaches it as the details {"missing": [missing]}.
  const char* missing;  // the "missing" detail, or null
};

// Messages used by more than one row, or also by RemapOp, are kept as a single text each so every
// path reports the same wording.
constexpr char kUnreadable[] = "The dataset could not be opened.";
constexpr char kIncomplete[] = "The Shapefile is incomplete.";
constexpr char kUnknownCRS[] =
    "The dataset could not be reprojected because a usable CRS is missing.";

// GDAL 3.10 says "not recognized as being in a supported file format",
// "Failed to process SRS definition" (ogr2ogr) and "Invalid SRS for -t_srs"
// (gdalwarp) where older releases used the phrases of the other rows; both
// wordings map to the same codes.
const Rule kRules[] = {
    {{{"no such file", "does not exist"}}, "unreadable_dataset", kUnreadable,
     nullptr},
    {{{"not recognized as a supported file format",
       "not recognized as being in a supported file format"}},
     "unsupported_format", "This file format is not supported.", nullptr},
    {{{"too few points", "corrupt", "invalid shapefile"}}, "corrupt_dataset",
     "The dataset appears to be corrupt and could not be read.", nullptr},
    {{{"failed to create"}, {".dbf"}}, "incomplete_shapefile", kIncomplete,
     "*.dbf"},
    {{{".shx"}, {"error", "unable"}}, "incomplete_shapefile", kIncomplete,
     "*.shx"},
    {{{"unable to open", "failed to open"}}, "unreadable_dataset", kUnreadable,
     nullptr},
    {{{"can't transform", "failed to reproject", "no coordinate system"}},
     "unknown_crs", kUnknownCRS, nullptr},
    {{{"failed to lookup"}, {"epsg"}}, "invalid_target_crs",
     "The target CRS is not valid.", nullptr},
    {{{"failed to process srs definition", "invalid srs for -t_srs"}},
     "invalid_target_crs",
     "The target CRS is not valid.", nullptr},
    {{{"invalid"}, {"geometry"}}, "invalid_geometry",
     "One or more geometries are invalid.", nullptr},
    {{{"source layer definition", "couldn't fetch requested layer"}},
     "conversion_failed", "The selected layer could not be read.", nullptr},
};

// True when every group has at least one phrase inside text; a rule with no groups would match
// anything. Example: "failed to create file a.dbf" passes the {"failed to create"} group, then the
// {".dbf"} group.
bool Matches(const Rule& r, const std::string& text) {
  for (const auto& group : r.all) {
    bool any = false;
    for (const char* p : group) {
      if (text.find(p) != std::string::npos) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

// Order decides overlaps. "unable to open /workspace/a.shx or error" hits the .shx row before the
// general "unable to open" row, so it comes out incomplete_shapefile with missing *.shx. "invalid
// srs for -t_srs" contains "invalid" but reaches its CRS row before the invalid+geometry row.
// Empty or unmatched text falls through to gdal_failed with no details.
encerr::Error MapError(std::string_view stderr_text) {
  const std::string text = strx::Lower(stderr_text);
  for (const auto& r : kRules) {
    if (!Matches(r, text)) continue;
    if (r.missing != nullptr) {
      return encerr::Error::New(
          r.code, r.message,
          nlohmann::json{{"missing", nlohmann::json::array({r.missing})}});
    }
    return encerr::Error::New(r.code, r.message);
  }
  return encerr::Error::New("gdal_failed", "The spatial operation failed.");
}

encerr::Error RemapOp(const encerr::Error& err, std::string_view code,
                      std::string_view message) {
  // As finds a coded error even under Wrap layers; an error with no code anywhere gets the
  // operation's code and message with no details.
  auto coded = encerr::As(err);
  if (!coded) return encerr::Error::New(std::string(code), std::string(message));
  const std::string& c = coded->code();
  // These codes already say what the caller must know, so the found coded record itself is
  // returned and any wrapping text is dropped.
  if (c == "timeout" || c == "invalid_target_crs" ||
      c == "runtime_unavailable") {
    return *coded;
  }
  // Both CRS codes collapse to unknown_crs with the shared message and keep the step's details.
  // For example, missing_crs with {"layer":"a"} becomes unknown_crs with {"layer":"a"}.
  if (c == "missing_crs" || c == "unknown_crs") {
    if (coded->has_details()) {
      return encerr::Error::New("unknown_crs", kUnknownCRS, coded->details());
    }
    return encerr::Error::New("unknown_crs", kUnknownCRS);
  }
  if (coded->has_details()) {
    return encerr::Error::New(std::string(code), std::string(message),
                              coded->details());
  }
  return encerr::Error::New(std::string(code), std::string(message));
}

// Overload for a failure with no underlying error: the result is always the operation's code and
// message, with no details.
encerr::Error RemapOp(std::string_view code, std::string_view message) {
  return encerr::Error::New(std::string(code), std::string(message));
}

// HasCode checks err and what it wraps, so a reprojection_failed under a Wrap still counts.
bool IsReprojectionCause(const encerr::Error& err) {
  for (const char* c :
       {"missing_crs", "unknown_crs", "invalid_target_crs", "reprojection_failed"}) {
    if (encerr::HasCode(err, c)) return true;
  }
  return false;
}

// Cuts by bytes: 500 bytes at limit 400 give 403 (400 plus "..."). Text at or under the limit,
// empty included, comes back whole.
std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

}  // namespace mirelo::gdal
