/*
 * Reads a model's plan answer strictly and turns it into a checked, normalised Plan. UnmarshalPlan
 * parses the text, refuses unknown top-level keys, and fills a Plan through the typed readers in
 * PlanFromObject. It then checks operation and decoder keys on the raw JSON, because the structs
 * drop unknown keys, and ends with ValidatePlan. ValidatePlan looks only at Plan structs, so it
 * also checks plans read back by PlanFromJSON. It returns a copy whose operations ValidateOp
 * rebuilds. Every refusal carries one of the fixed codes and messages, plus details naming the
 * field and the zero-based step.
 */
#include "aiimport/plan.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "aiimport/jsonpath.h"
#include "encerr/quote.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::aiimport {

namespace {

using nlohmann::json;

// The messages never change. What went wrong is carried only in the details object.
constexpr char kInvalidPlanMsg[] =
    "AI produced an import plan that Quarvel could not safely validate.";
constexpr char kUnsupportedMsg[] =
    "Quarvel identified the source structure, but this import requires a normalization "
    "operation that is not currently supported.";
constexpr char kUnidentifiedMsg[] = "AI couldn't determine a reliable way to import this source.";
constexpr char kFailedMsg[] = "The import procedure could not normalize this source.";

encerr::Error InvalidPlan() { return encerr::Error::New(kCodeInvalidPlan, kInvalidPlanMsg); }
encerr::Error InvalidPlan(const json& details) {
  return encerr::Error::New(kCodeInvalidPlan, kInvalidPlanMsg, details);
}
encerr::Error Unsupported(const json& details) {
  return encerr::Error::New(kCodeUnsupported, kUnsupportedMsg, details);
}

// Keys each operation may carry besides "op".
const std::map<std::string, std::set<std::string>, std::less<>>& AllowedOpFields() {
  // The map is allocated once and never freed. An empty set means the operation takes no key
  // besides "op". RejectUnknownOpFields and ValidateOp both use this one table.
  static const auto* fields = new std::map<std::string, std::set<std::string>, std::less<>>{
      {kOpExtractJavaScriptAssignment, {}},
      {kOpExtractJSON, {}},
      {kOpSelectJSONPath, {"path"}},
      {kOpAsFeatureCollection, {}},
      {kOpDecodeCoordinates, {"decoder"}},
      {kOpCoerceCoordinates, {}},
  };
  return *fields;
}

bool IsDecoderKey(std::string_view k) {
  return k == "type" || k == "width" || k == "separator" || k == "parameters";
}

// A null parameters value is accepted. Only the key names are checked here. The value types are
// checked later by the typed reads in NormalizeDecoder.
Status RejectUnknownDecoderParamFields(const json& params, int step) {
  if (params.is_null()) return Ok();
  if (!params.is_object()) return Fail(InvalidPlan({{"field", "decoder.parameters"}, {"step", step}}));
  for (const auto& [key, _] : params.items()) {
    if (key != "width" && key != "separator") {
      return Fail(InvalidPlan({{"field", "decoder.parameters." + key}, {"step", step}}));
    }
  }
  return Ok();
}

// The step counts every element, null or not. Elements that are not objects were already refused
// by PlanFromObject, which gives no details, so this branch only sees nulls.
Status RejectUnknownOpFields(const json& ops) {
  int step = 0;
  for (const json& el : ops) {
    if (!el.is_object()) return Fail(InvalidPlan({{"step", step}}));
    std::string name;
    if (auto it = el.find("op"); it != el.end() && it->is_string()) {
      // The name is trimmed as ValidateOp trims it, so " select_json_path " passes both checks.
      name = strx::Trim(it->get_ref<const std::string&>());
    }
    if (name.empty()) return Fail(InvalidPlan({{"step", step}}));
    const auto allowed = AllowedOpFields().find(name);
    if (allowed == AllowedOpFields().end()) {
      // An unknown name is reported as unsupported, and it is checked before any of its keys.
      return Fail(Unsupported({{"operation", name}, {"step", step}}));
    }
    for (const auto& [key, _] : el.items()) {
      // Only the presence of a key counts here. {"op":"extract_json","path":""} is refused, though
      // ValidateOp alone would not see an empty path.
      if (key != "op" && !allowed->second.contains(key)) {
        return Fail(InvalidPlan({{"operation", name}, {"field", key}, {"step", step}}));
      }
    }
    if (auto it = el.find("decoder"); it != el.end()) {
      // Only decode_geometry_coordinates can reach this, since the loop above refuses "decoder" on
      // every other operation.
      if (!it->is_object()) return Fail(InvalidPlan({{"step", step}}));
      for (const auto& [key, _] : it->items()) {
        if (!IsDecoderKey(key)) {
          return Fail(InvalidPlan({{"operation", name}, {"field", "decoder." + key}, {"step", step}}));
        }
      }
      if (auto p = it->find("parameters"); p != it->end()) {
        MIRELO_RETURN_IF_ERROR(RejectUnknownDecoderParamFields(*p, step));
      }
    }
    ++step;
  }
  return Ok();
}

// Typed reads as a struct decoder does them: null leaves the zero value, a
// value of the wrong JSON type is an error.
bool ReadString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null member leaves out untouched. That is how defaults such as version 0 or an
  // empty kind survive.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const json& obj, std::string_view key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Only JSON integers are accepted, so 4.0 is refused. Values outside the int32 range are also
  // refused.
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
  }
  return false;
}

bool ReadBool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<Decoder> DecoderFromJSON(const json& v, bool& ok) {
  Decoder d;
  ok = v.is_object() && ReadString(v, "type", d.type) && ReadInt(v, "width", d.width) &&
       ReadString(v, "separator", d.separator);
  if (!ok) return std::nullopt;
  // The parameters are kept as raw text and checked by NormalizeDecoder. A null member is stored
  // as "null", which NormalizeDecoder treats as absent.
  if (auto it = v.find("parameters"); it != v.end()) d.parameters = it->dump();
  return d;
}

bool PlanFromObject(const json& v, Plan& plan) {
  if (!v.is_object()) return false;
  if (!ReadInt(v, "version", plan.version) || !ReadString(v, "description", plan.description) ||
      !ReadString(v, "input_kind", plan.input_kind) ||
      !ReadString(v, "output_kind", plan.output_kind) || !ReadBool(v, "unusable", plan.unusable)) {
    return false;
  }
  auto ops = v.find("operations");
  // With no list, operations stays nullopt, which ValidatePlan refuses as unidentified. A null
  // element becomes an Op with an empty name, which is later refused on its blank name.
  if (ops == v.end() || ops->is_null()) return true;
  if (!ops->is_array()) return false;
  std::vector<Op> list;
  for (const json& el : *ops) {
    if (el.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!el.is_object()) return false;
    Op op;
    if (!ReadString(el, "op", op.op) || !ReadString(el, "path", op.path)) return false;
    if (auto d = el.find("decoder"); d != el.end() && !d->is_null()) {
      bool ok = false;
      op.decoder = DecoderFromJSON(*d, ok);
      if (!ok) return false;
    }
    list.push_back(std::move(op));
  }
  // The list is assigned only after every element has read cleanly.
  plan.operations = std::move(list);
  return true;
}

Status ValidateDecoderSeparator(std::string_view sep, int step) {
  // The loop does not stop on the first bad byte. An empty separator passes. "{" fails, the two
  // bytes of "é" are above 126, and "12345" is longer than 4.
  bool ok = sep.size() <= kMaxSeparatorBytes;
  for (unsigned char c : sep) {
    if (c < 32 || c > 126 || c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' ||
        c == ']') {
      ok = false;
    }
  }
  if (!ok) return Fail(InvalidPlan({{"separator", std::string(sep)}, {"step", step}}));
  return Ok();
}

Result<Decoder> NormalizeDecoder(const Decoder& d, int step) {
  Decoder out;
  // The type is compared after trimming and lowercasing, so "Decimal_Character_Codes" is accepted.
  out.type = strx::Lower(strx::TrimSpace(d.type));
  if (out.type != kDecoderCharCodes) {
    return Fail(Unsupported({{"decoder", out.type}, {"step", step}}));
  }
  out.width = d.width;
  out.separator = d.separator;
  const std::string_view raw = strx::TrimSpace(d.parameters);
  if (!raw.empty() && raw != "null") {
    const json params = json::parse(raw, nullptr, false);
    int width = 0;
    std::string sep;
    if (params.is_discarded() || !params.is_object() || !ReadInt(params, "width", width) ||
        !ReadString(params, "separator", sep)) {
      return Fail(InvalidPlan({{"field", "decoder.parameters"}, {"step", step}}));
    }
    // Top-level values win, and 0 or empty count as unset. With width 5, separator "," and
    // parameters {width 3, separator "|"}, the result is 5 and ",". The output keeps no parameters
    // text, since its values are folded in here.
    if (out.width == 0) out.width = width;
    if (out.separator.empty()) out.separator = sep;
  }
  // An explicit width of 0 is treated as unset and becomes 4.
  if (out.width == 0) out.width = kDefaultDecoderWidth;
  // After the default, only widths 2 through 6 pass.
  if (out.width < 2 || out.width > 6) {
    return Fail(InvalidPlan({{"width", out.width}, {"step", step}}));
  }
  MIRELO_RETURN_IF_ERROR(ValidateDecoderSeparator(out.separator, step));
  return out;
}

// The result is a fresh Op. It keeps the path only for select_json_path and the decoder only for
// decode_geometry_coordinates, so nothing else carries through.
Result<Op> ValidateOp(const Op& op, int step) {
  Op out;
  out.op = strx::Trim(op.op);
  if (out.op.empty()) return Fail(InvalidPlan({{"step", step}}));
  const auto allowed = AllowedOpFields().find(out.op);
  if (allowed == AllowedOpFields().end()) {
    return Fail(Unsupported({{"operation", out.op}, {"step", step}}));
  }
  if (!op.path.empty() && !allowed->second.contains("path")) {
    return Fail(InvalidPlan({{"operation", out.op}, {"field", "path"}, {"step", step}}));
  }
  if (op.decoder && !allowed->second.contains("decoder")) {
    return Fail(InvalidPlan({{"operation", out.op}, {"field", "decoder"}, {"step", step}}));
  }
  if (out.op == kOpSelectJSONPath) {
    out.path = strx::Trim(op.path);
    // An empty path means the whole document. The parse result is used only as a check.
    if (out.path.empty()) out.path = "$";
    if (!ParseJSONPath(out.path)) {
      return Fail(InvalidPlan({{"operation", out.op}, {"path", out.path}, {"step", step}}));
    }
  } else if (out.op == kOpDecodeCoordinates) {
    if (!op.decoder) return Fail(InvalidPlan({{"operation", out.op}, {"step", step}}));
    MIRELO_ASSIGN_OR_RETURN(out.decoder, NormalizeDecoder(*op.decoder, step));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& SupportedOps() {
  static const auto* ops = new std::vector<std::string>{
      kOpExtractJavaScriptAssignment, kOpExtractJSON,       kOpSelectJSONPath,
      kOpAsFeatureCollection,         kOpDecodeCoordinates, kOpCoerceCoordinates};
  return *ops;
}

std::string SanitizeDescription(std::string_view text) {
  const std::string_view t = strx::TrimUnicodeSpace(text);
  std::string out;
  size_t kept = 0;
  // Spaces count toward the 240 kept runes. The cut happens before the final trim.
  for (size_t i = 0; i < t.size() && kept < kMaxDescriptionRunes;) {
    auto [r, n] = strx::DecodeRune(t, i);
    // Only a single undecodable byte is dropped this way. A real U+FFFD, which takes three bytes,
    // passes this test.
    const bool invalid = r == 0xFFFD && n == 1;
    i += n;
    if (r == '\t' || r == '\r' || r == '\n') r = ' ';
    // Tabs and line breaks were already mapped to spaces, so this drops NUL, the other control
    // characters and anything IsPrintRune refuses.
    if (invalid || r < 32 || !encerr::IsPrintRune(r)) continue;
    strx::AppendUTF8(out, r);
    ++kept;
  }
  // The final trim removes spaces left at the edges, for example when the cut lands right after a
  // space.
  return std::string(strx::TrimUnicodeSpace(out));
}

Result<Plan> ValidatePlan(const Plan& plan) {
  // This runs before the version check, so an unusable answer with version 2 is reported as
  // unidentified.
  if (plan.unusable || !plan.operations || plan.operations->empty()) {
    return Fail(encerr::Error::New(kCodeUnidentified, kUnidentifiedMsg));
  }
  // The work is done on a copy, so the caller's plan is left unchanged.
  Plan out = plan;
  if (out.version != kPlanVersion) return Fail(InvalidPlan({{"version", out.version}}));
  out.input_kind = strx::Lower(strx::TrimSpace(out.input_kind));
  if (out.input_kind.empty()) out.input_kind = "text";
  if (out.input_kind != "text" && out.input_kind != "json") {
    return Fail(InvalidPlan({{"input_kind", out.input_kind}}));
  }
  out.output_kind = strx::Lower(strx::TrimSpace(out.output_kind));
  if (out.output_kind.empty()) out.output_kind = "geojson";
  if (out.output_kind != "geojson" && out.output_kind != "json") {
    return Fail(Unsupported({{"output_kind", out.output_kind}}));
  }
  // The count is checked before any operation, so 17 operations give the details
  // {"operations":17}.
  if (out.operations->size() > kMaxOperations) {
    return Fail(InvalidPlan({{"operations", out.operations->size()}}));
  }
  out.description = SanitizeDescription(out.description);
  for (size_t i = 0; i < out.operations->size(); ++i) {
    // The step is zero-based, and the first failing operation ends validation.
    MIRELO_ASSIGN_OR_RETURN((*out.operations)[i], ValidateOp((*out.operations)[i], static_cast<int>(i)));
  }
  return out;
}

Result<Plan> UnmarshalPlan(std::string_view text) {
  const std::string_view t = strx::TrimUnicodeSpace(text);
  if (t.empty()) return Fail(InvalidPlan());
  // After trimming, the text must be exactly one JSON object. A fenced answer fails to parse.
  // Parsing does not throw: a failure yields a discarded value.
  const json doc = json::parse(t, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(InvalidPlan());
  // Keys are matched exactly and are checked before types, so an unknown key is reported even on
  // an unusable answer.
  static const std::set<std::string, std::less<>> kTop = {
      "version", "unusable", "input_kind", "operations", "description", "output_kind"};
  for (const auto& [key, _] : doc.items()) {
    if (!kTop.contains(key)) return Fail(InvalidPlan({{"field", key}}));
  }
  Plan plan;
  // A type mismatch gives a refusal with no details.
  if (!PlanFromObject(doc, plan)) return Fail(InvalidPlan());
  if (auto ops = doc.find("operations"); ops != doc.end() && !ops->is_null()) {
    MIRELO_RETURN_IF_ERROR(RejectUnknownOpFields(*ops));
  }
  return ValidatePlan(plan);
}

// Version and both kinds are always written. An empty description, a false unusable, an empty
// path, a zero width and an empty separator are left out, and PlanFromObject reads them back as
// the same defaults.
json PlanToJSON(const Plan& plan) {
  json out = json::object();
  out["version"] = plan.version;
  if (!plan.description.empty()) out["description"] = plan.description;
  out["input_kind"] = plan.input_kind;
  out["output_kind"] = plan.output_kind;
  if (plan.unusable) out["unusable"] = true;
  if (!plan.operations) {
    out["operations"] = nullptr;
    return out;
  }
  json ops = json::array();
  for (const Op& op : *plan.operations) {
    json o = {{"op", op.op}};
    if (!op.path.empty()) o["path"] = op.path;
    if (op.decoder) {
      json d = {{"type", op.decoder->type}};
      if (op.decoder->width != 0) d["width"] = op.decoder->width;
      if (!op.decoder->separator.empty()) d["separator"] = op.decoder->separator;
      if (!op.decoder->parameters.empty()) {
        // Parameters text that does not parse is dropped from the output without an error.
        json p = json::parse(op.decoder->parameters, nullptr, false);
        if (!p.is_discarded()) d["parameters"] = std::move(p);
      }
      o["decoder"] = std::move(d);
    }
    ops.push_back(std::move(o));
  }
  out["operations"] = std::move(ops);
  return out;
}

Result<Plan> PlanFromJSON(const json& value) {
  Plan plan;
  // No key strictness and no validation are applied here. The caller must still run ValidatePlan.
  if (!PlanFromObject(value, plan)) return Fail("stored AI import plan is malformed");
  return plan;
}

// StepErrorText(2, "select_json_path", "path not found") gives "normalization op 2
// select_json_path failed: path not found".
std::string StepErrorText(int step, std::string_view op, std::string_view msg) {
  return "normalization op " + std::to_string(step) + " " + std::string(op) + " failed: " +
         std::string(msg);
}

encerr::Error NormalizeFailed(const encerr::Error& err) {
  return encerr::Error::New(kCodeFailed, kFailedMsg, json{{"cause", err.Text()}});
}

encerr::Error NormalizeStepFailed(int step, std::string_view op, std::string_view msg) {
  return encerr::Error::New(
      kCodeFailed, kFailedMsg,
      json{{"step", step}, {"operation", op}, {"cause", StepErrorText(step, op, msg)}});
}

}  // namespace mirelo::aiimport
