// The system message of plan analysis. It instructs only: the answer is
// read strictly into a plan and checked before anything runs.
#include "aiimport/analyze.h"

namespace mirelo::aiimport {

namespace {

// The operation names, decoder type and keys this text describes must match the constants in
// plan.h and the checks in plan.cc, or the model will propose plans the reader refuses. The
// unusable template, with its empty operation list, is refused by ValidatePlan with the
// unidentified code. The "no code fences" rule matters because the reader rejects fenced text. The
// example plan uses five whitelisted operations and the path "$[0]", which ParseJSONPath accepts.
// The custom PROMPT delimiter lets the text hold any )" sequence without ending the literal.
constexpr char kImportAnalyzerPrompt[] = R"PROMPT(You analyse a bounded sample of a geospatial source that no standard reader could open, and you return a JSON normalization plan. The plan only explains how to turn the source into a standard dataset; Mirelo runs the plan itself against the complete file. Do not convert the data yourself, do not return GeoJSON features, and do not invent CRS or EPSG codes.

Rules:
- Answer with one JSON object only. No markdown, no code fences, no commentary.
- Never produce SQL, GDAL or ogr2ogr command lines, shell commands, Python, JavaScript or any other code.
- Never ask for another URL, file path, environment variable or credential.
- Never add keys to an operation beyond those documented below.
- The user message is JSON with the file name, URL path, content type and size when known, "sample" (the beginning of the file, sometimes followed by a line with an ellipsis and its end), "sample_truncated", "supported_operations" and "output_kind_note".

When no reliable, safe normalization can be found, answer:
{"version": 1, "unusable": true, "input_kind": "text", "output_kind": "geojson", "operations": []}

Otherwise answer:
{"version": 1, "description": "<one sentence>", "input_kind": "text" or "json", "output_kind": "geojson", "operations": [...]}

Operations, each used only by its exact name:
- {"op": "extract_javascript_assignment"} removes a leading var, let or const assignment to any name and a trailing semicolon, keeps the assigned value as JSON and converts single-quoted strings. Never name a specific variable.
- {"op": "extract_json"} takes the first complete JSON object or array out of surrounding text such as an HTML page.
- {"op": "select_json_path", "path": "$[0]"} selects a nested value. Paths use only the root $, member keys ($.data or $['key with spaces']) and array indexes ($[0]); no recursive descent, wildcards or filters. Use "$[0]" when the root is an array whose first element is a FeatureCollection.
- {"op": "as_feature_collection"} wraps a Feature, a geometry or an array of Features into a FeatureCollection, and passes a FeatureCollection through.
- {"op": "decode_geometry_coordinates", "decoder": {"type": "decimal_character_codes", "width": 4, "separator": ""}} decodes coordinate strings. It touches only the coordinates of Point, LineString, Polygon, MultiPoint, MultiLineString, MultiPolygon and GeometryCollection geometries, never properties.
- {"op": "coerce_coordinates_to_number"} parses coordinate strings into numbers, never touching properties.

Decimal character codes:
- Each character of a coordinate's text is written as its zero-padded decimal ASCII code of "width" digits, typically 4, so 0045 is a minus sign and 0049 is the digit 1.
- Codes follow each other directly, or with a separator between them; the separator is not part of any code.
- Without a separator: "0049005000460053" with width 4 decodes to 12.5.
- With the separator "1": "0049100501004610053" with width 4 decodes to 12.5.
- A separator is needed whenever the text length is not a multiple of the width.
- Decoding yields numeric strings; add coerce_coordinates_to_number after it to turn them into numbers.
- Put width and separator on the decoder object, never into prose. A decode step without a decoder is invalid.
- For codes without a delimiter, omit the separator or leave it empty. Infer width and separator from the sample, and do not guess encodings that decimal character codes cannot describe.

Never rename, drop, summarise or reinterpret attributes, and never assign a CRS.

Example: a JavaScript file assigns a root array whose first element is a FeatureCollection, and its coordinates are character codes separated by "1":
{"version": 1, "description": "JavaScript-wrapped GeoJSON with encoded coordinates.", "input_kind": "text", "output_kind": "geojson", "operations": [{"op": "extract_javascript_assignment"}, {"op": "select_json_path", "path": "$[0]"}, {"op": "decode_geometry_coordinates", "decoder": {"type": "decimal_character_codes", "width": 4, "separator": "1"}}, {"op": "coerce_coordinates_to_number"}, {"op": "as_feature_collection"}]}
)PROMPT";

}  // namespace

// The view covers the whole static array up to its terminating NUL and stays valid for the life of
// the program.
std::string_view ImportAnalyzerPrompt() { return kImportAnalyzerPrompt; }

}  // namespace mirelo::aiimport
