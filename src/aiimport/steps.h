// The building blocks of the AI import operations: text extraction, JSON
// reading with bounds, coordinate walking, decoding and coercion, and the
// GeoJSON shaping and final checks. Every failure is a plain error whose
// text the executor reports as the failing step's message.
#ifndef MIRELO_AIIMPORT_STEPS_H_
#define MIRELO_AIIMPORT_STEPS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::aiimport {

// A document nested deeper than this is refused before it is parsed, so
// that neither the parser's callers nor the recursive walks can exhaust the
// stack.
inline constexpr int kMaxNestingDepth = 256;

// Removes a leading "var x =", "let x =", "const x =" or "x =" and one
// trailing ";".
Result<std::string> StripJavaScriptAssignment(std::string_view text);
// True when text begins (after white space) with such an assignment.
bool HasJavaScriptAssignment(std::string_view text);
// The first complete object or array in text (leading byte-order marks and
// white space skipped).
Result<std::string> ExtractJSONValue(std::string_view text);
// Length of the object or array text begins with, aware of strings of
// either quote.
Result<size_t> JSONValueEnd(std::string_view text);
// Single-quoted strings rewritten as JSON strings.
Result<std::string> JavaScriptStringsToJSON(std::string_view text);

// Exactly one JSON document, every number read as a double; documents
// nested beyond kMaxNestingDepth fail naming the limit.
Result<nlohmann::json> ParseDocument(std::string_view text);
// The deepest bracket nesting of JSON text (strings skipped).
int JSONNestingDepth(std::string_view text);

// Go's %T-like name of a value's type ("bool", "float64", "string", ...).
std::string TypeName(const nlohmann::json& value);

using GeometryVisitor = std::function<Status(int feature, nlohmann::json& geometry)>;
using LeafFunc =
    std::function<Result<nlohmann::json>(const std::string& path, const nlohmann::json& leaf)>;

Status WalkGeometries(nlohmann::json& value, const GeometryVisitor& visit);
Status WalkGeometry(nlohmann::json& geometry, int feature, const GeometryVisitor& visit);
Result<nlohmann::json> MapCoordinates(const nlohmann::json& value, const std::string& path,
                                      const LeafFunc& leaf);
bool IsPosition(const nlohmann::json& array);
Result<std::string> DecodeDecimalCharCodes(std::string_view encoded, int width,
                                           std::string_view separator);
Result<double> CoerceNumber(const nlohmann::json& value);
bool LooksLikeCoordinateText(std::string_view text);

bool IsGeoJSONLike(const nlohmann::json& value);
Result<nlohmann::json> AsFeatureCollection(nlohmann::json value);
Status ValidateFeatureCollection(const nlohmann::json& fc);
Status AssertNumericCoordinates(nlohmann::json& geometry);

}  // namespace mirelo::aiimport

#endif  // MIRELO_AIIMPORT_STEPS_H_
