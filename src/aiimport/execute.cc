/*
 * Runs a validated import plan over one input document and returns normalized GeoJSON
 * FeatureCollection text. A RunState holds the document as text or as parsed JSON and converts
 * between them only when needed. Each operation is applied by ApplyOp, its result is checked by
 * CheckAfter, and a stage record describes it; a closing serialize step then wraps, validates and
 * re-reads the output. ExecuteWithStages stops at the first failing step, Execute keeps only the
 * text or the error, and ExecuteFile reads the whole file within the size limit, runs the plan and
 * writes the result into the output directory.
 */
#include "aiimport/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "aiimport/jsonpath.h"
#include "aiimport/steps.h"
#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "storage/fsutil.h"
#include "strx/utf8.h"

namespace mirelo::aiimport {

namespace {

using nlohmann::json;

// The document of one run, as text or as a parsed value; exactly one form
// is current.
class RunState {
 public:
  // A new run starts in text form; nothing is parsed until an operation asks for the value.
  explicit RunState(std::string_view input) : raw_(input) {}

  // The text form; a value that cannot be written leaves the earlier text.
  const std::string& Bytes() {
    // Marshalling is attempted only when the value is current; on success the text becomes
    // current, and on failure has_val_ stays true and the stale text is returned.
    if (has_val_) {
      if (auto text = jsonx::Marshal(val_)) {
        raw_ = std::move(*text);
        has_val_ = false;
      }
    }
    return raw_;
  }

  // Parses lazily and caches the result, so repeated calls parse at most once until SetRaw. Input
  // that is only Unicode whitespace fails as "source is empty" rather than as a parse error.
  Result<json*> Value() {
    if (has_val_) return &val_;
    const std::string_view t = strx::TrimUnicodeSpace(raw_);
    if (t.empty()) return Fail("source is empty");
    auto doc = ParseDocument(t);
    if (!doc) return Fail(doc.error());
    val_ = std::move(*doc);
    has_val_ = true;
    return &val_;
  }

  void SetRaw(std::string text) {
    raw_ = std::move(text);
    has_val_ = false;
  }
  void SetVal(json v) {
    val_ = std::move(v);
    has_val_ = true;
  }

 private:
  std::string raw_;
  json val_;
  bool has_val_ = false;
};

// One-line summary for a stage record. For example {"type":"FeatureCollection","features":[a,b]}
// gives "FeatureCollection features=2", an object whose type is missing, empty or not a string
// gives "JSON object", and a three-item array whose first item has type "Feature" gives "JSON
// array length 3; element 0 type=Feature". Other kinds fall to JSONKind.
std::string DescribeValue(const json& v) {
  if (v.is_object()) {
    auto t = v.find("type");
    if (t != v.end() && t->is_string()) {
      const std::string& type = t->get_ref<const std::string&>();
      if (type == "FeatureCollection") {
        auto f = v.find("features");
        const size_t n = f != v.end() && f->is_array() ? f->size() : 0;
        return "FeatureCollection features=" + std::to_string(n);
      }
      if (!type.empty()) return "JSON object type=" + type;
    }
    return "JSON object";
  }
  if (v.is_array()) {
    std::string out = "JSON array length " + std::to_string(v.size());
    if (!v.empty() && v[0].is_object()) {
      auto t = v[0].find("type");
      if (t != v[0].end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        out += "; element 0 type=" + t->get<std::string>();
      }
    }
    return out;
  }
  return JSONKind(v);
}

// A document that cannot be parsed yields its error text as the description instead of failing the
// stage.
std::string Describe(RunState& st) {
  auto v = st.Value();
  if (!v) return v.error().Text();
  return DescribeValue(**v);
}

// Extraction leaves the parsed value current and the text beside it.
Status ParseExtracted(RunState& st, std::string text, std::string_view invalid_msg) {
  // JavaScript string literals are rewritten first, and the nesting depth is measured on the
  // rewritten text before any parse, so a too-deep input fails without being parsed.
  auto rewritten = JavaScriptStringsToJSON(text);
  if (!rewritten) return Fail(rewritten.error());
  if (JSONNestingDepth(*rewritten) > kMaxNestingDepth) {
    return Fail("JSON nesting exceeds the limit of " + std::to_string(kMaxNestingDepth) +
                " levels");
  }
  auto doc = ParseDocument(*rewritten);
  // The parser's own message is replaced by the caller's fixed text.
  if (!doc) return Fail(std::string(invalid_msg));
  // Order matters: SetRaw clears has_val_, so SetVal must come second to leave the parsed value
  // current.
  st.SetRaw(std::move(*rewritten));
  st.SetVal(std::move(*doc));
  return Ok();
}

// Replaces each geometry's coordinates with a mapped copy, skipping geometries that have none.
// Each leaf function gets a label such as "feature 3 geometry.coordinates" for its error messages,
// and the first failure is returned.
Status TransformCoordinates(json& value, const LeafFunc& leaf) {
  return WalkGeometries(value, [&](int feature, json& g) -> Status {
    auto it = g.find("coordinates");
    if (it == g.end()) return Ok();
    auto mapped =
        MapCoordinates(*it, "feature " + std::to_string(feature) + " geometry.coordinates", leaf);
    if (!mapped) return Fail(mapped.error());
    *it = std::move(*mapped);
    return Ok();
  });
}

Status ApplyOp(RunState& st, const Op& op) {
  // The two extraction operations work on text, so they run before Value(). If no JSON value can
  // be extracted from the stripped assignment, the stripped text is parsed whole.
  if (op.op == kOpExtractJavaScriptAssignment) {
    auto stripped = StripJavaScriptAssignment(st.Bytes());
    if (!stripped) return Fail(stripped.error());
    auto value = ExtractJSONValue(*stripped);
    return ParseExtracted(st, value ? std::move(*value) : std::move(*stripped),
                          "extracted JavaScript value is not valid JSON");
  }
  if (op.op == kOpExtractJSON) {
    auto value = ExtractJSONValue(st.Bytes());
    if (!value) return Fail(value.error());
    return ParseExtracted(st, std::move(*value), "extracted value is not valid JSON");
  }
  // Every later operation needs the parsed document; a parse failure ends the step here.
  MIRELO_ASSIGN_OR_RETURN(json* doc, st.Value());
  if (op.op == kOpSelectJSONPath) {
    MIRELO_ASSIGN_OR_RETURN(json* selected, SelectPath(*doc, op.path));
    // The selection points into the current value, so it is moved out before SetVal overwrites
    // that value.
    json picked = std::move(*selected);
    st.SetVal(std::move(picked));
    return Ok();
  }
  if (op.op == kOpAsFeatureCollection) {
    MIRELO_ASSIGN_OR_RETURN(json fc, AsFeatureCollection(std::move(*doc)));
    st.SetVal(std::move(fc));
    return Ok();
  }
  // Without a decoder this test fails and the operation falls through to "unsupported operation".
  if (op.op == kOpDecodeCoordinates && op.decoder) {
    const Decoder& d = *op.decoder;
    return TransformCoordinates(*doc, [&d](const std::string& path, const json& leaf) -> Result<json> {
      // Numbers and other non-string leaves pass through unchanged; only strings are decoded.
      if (!leaf.is_string()) return leaf;
      auto decoded = DecodeDecimalCharCodes(leaf.get_ref<const std::string&>(), d.width, d.separator);
      if (!decoded) {
        return Fail("invalid decimal character-code sequence at " + path + ": " +
                    decoded.error().Text());
      }
      return json(std::move(*decoded));
    });
  }
  if (op.op == kOpCoerceCoordinates) {
    // Every leaf, not only strings, must coerce to a number, and a failure is prefixed with the
    // leaf's path.
    return TransformCoordinates(*doc, [](const std::string& path, const json& leaf) -> Result<json> {
      auto n = CoerceNumber(leaf);
      if (!n) return Fail(path + ": " + n.error().Text());
      return json(*n);
    });
  }
  return Fail("unsupported operation");
}

// Postconditions per operation: extraction must leave a parseable value, selection and wrapping
// must look like GeoJSON, decoding must leave only numbers or coordinate-like strings, and
// coercion must leave only numeric coordinates. Any other operation has no check.
Status CheckAfter(RunState& st, const Op& op) {
  if (op.op == kOpExtractJavaScriptAssignment || op.op == kOpExtractJSON) {
    auto v = st.Value();
    if (!v) return Fail(v.error());
    return Ok();
  }
  MIRELO_ASSIGN_OR_RETURN(json* doc, st.Value());
  if (op.op == kOpSelectJSONPath || op.op == kOpAsFeatureCollection) {
    if (!IsGeoJSONLike(*doc)) return Fail("result is not a GeoJSON-like object");
    return Ok();
  }
  if (op.op == kOpDecodeCoordinates) {
    return WalkGeometries(*doc, [](int feature, json& g) -> Status {
      auto it = g.find("coordinates");
      if (it == g.end()) return Ok();
      auto r = MapCoordinates(
          *it, "feature " + std::to_string(feature) + " geometry.coordinates",
          [](const std::string& path, const json& leaf) -> Result<json> {
            if (leaf.is_number()) return leaf;
            if (leaf.is_string()) {
              // Strings that already read as coordinate text may remain; only still-encoded
              // strings fail.
              if (LooksLikeCoordinateText(leaf.get_ref<const std::string&>())) return leaf;
              return Fail("encoded coordinate strings remain at " + path);
            }
            return Fail("coordinates have unsupported type " + TypeName(leaf) + " at " + path);
          });
      if (!r) return Fail(r.error());
      return Ok();
    });
  }
  if (op.op == kOpCoerceCoordinates) {
    return WalkGeometries(*doc, [](int feature, json& g) -> Status {
      Status s = AssertNumericCoordinates(g);
      if (!s) return Fail("feature " + std::to_string(feature) + ": " + s.error().Text());
      return Ok();
    });
  }
  return Ok();
}

// Wraps the current document as a FeatureCollection, validates it and marshals it. The text is
// then parsed back and checked to be an object of type FeatureCollection with a features array, so
// the returned bytes themselves are confirmed, not only the in-memory value.
Result<std::string> ClosingGeoJSON(RunState& st) {
  MIRELO_ASSIGN_OR_RETURN(json* doc, st.Value());
  MIRELO_ASSIGN_OR_RETURN(json fc, AsFeatureCollection(std::move(*doc)));
  MIRELO_RETURN_IF_ERROR(ValidateFeatureCollection(fc));
  auto text = jsonx::Marshal(fc);
  // Marshal failure here is reported as a non-finite coordinate.
  if (!text) return Fail("json: unsupported value: a coordinate is not a finite number");
  // AsFeatureCollection consumed the document, so the wrapped value is stored back to keep the
  // state current.
  st.SetVal(std::move(fc));
  const json back = json::parse(*text, nullptr, false);
  if (back.is_discarded() || !back.is_object()) return Fail("normalized GeoJSON failed to re-parse");
  auto t = back.find("type");
  const std::string type = t != back.end() && t->is_string() ? t->get<std::string>() : "";
  if (type != "FeatureCollection") {
    return Fail("normalized GeoJSON type is " + encerr::Quote(type) + ", want FeatureCollection");
  }
  auto f = back.find("features");
  if (f == back.end() || !f->is_array()) return Fail("normalized GeoJSON features is not an array");
  return std::move(*text);
}

encerr::Error TooLarge(uint64_t size) {
  return NormalizeFailed(encerr::Error("input of " + std::to_string(size) +
                                       " bytes exceeds the AI import limit of " +
                                       std::to_string(kMaxInputBytes) + " bytes"));
}

}  // namespace

// A refused plan or an oversized input returns an error with no stages. Operations get stage
// numbers 0 to n-1 and the closing step gets n; with two operations the stages are 0, 1 and 2
// "serialize_geojson".
Execution ExecuteWithStages(std::string_view input, const Plan& plan) {
  Execution run;
  auto checked = ValidatePlan(plan);
  if (!checked) {
    run.error = checked.error();
    return run;
  }
  if (static_cast<int64_t>(input.size()) > kMaxInputBytes) {
    run.error = TooLarge(input.size());
    return run;
  }
  const std::vector<Op>& ops = *checked->operations;
  RunState st(input);
  // One slot per operation plus the closing stage.
  run.stages.reserve(ops.size() + 1);
  for (size_t i = 0; i < ops.size(); ++i) {
    const int step = static_cast<int>(i);
    Status s = ApplyOp(st, ops[i]);
    // The check runs only when the operation itself succeeded; either failure ends the run with a
    // failed stage and a normalized error.
    if (s) s = CheckAfter(st, ops[i]);
    if (!s) {
      const std::string msg = s.error().Text();
      run.stages.push_back({step, ops[i].op, false, StepErrorText(step, ops[i].op, msg)});
      run.error = NormalizeStepFailed(step, ops[i].op, msg);
      return run;
    }
    // Describe may parse text left by the operation, which is then cached for the next step.
    run.stages.push_back({step, ops[i].op, true, Describe(st)});
  }
  const int closing = static_cast<int>(ops.size());
  auto text = ClosingGeoJSON(st);
  if (!text) {
    run.stages.push_back({closing, "serialize_geojson", false, text.error().Text()});
    run.error = NormalizeFailed(text.error());
    return run;
  }
  run.stages.push_back({closing, "serialize_geojson", true, "FeatureCollection"});
  run.geojson = std::move(*text);
  return run;
}

// Drops the stage records and keeps only the GeoJSON text or the error.
Result<std::string> Execute(std::string_view input, const Plan& plan) {
  Execution run = ExecuteWithStages(input, plan);
  if (run.error) return Fail(*run.error);
  return std::move(run.geojson);
}

// Writes the result to kNormalizedFileName in out_dir and returns that path.
Result<std::string> ExecuteFile(const std::string& input_path, const std::string& out_dir,
                                const Plan& plan) {
  // Refusals of the plan come before any file work.
  auto checked = ValidatePlan(plan);
  if (!checked) return Fail(checked.error());
  // The plan is validated again inside Execute; here the checked copy is what runs.
  const int in = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(NormalizeFailed(storage::PathError("open", input_path, errno)));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    const int err = errno;
    ::close(in);
    return Fail(NormalizeFailed(storage::PathError("stat", input_path, err)));
  }
  // The size comes from fstat before any allocation, so an oversized file is never read.
  if (info.st_size > kMaxInputBytes) {
    ::close(in);
    return Fail(TooLarge(static_cast<uint64_t>(info.st_size)));
  }
  std::string data;
  data.resize(static_cast<size_t>(info.st_size));
  size_t got = 0;
  // Reads until the buffer is full or end of file, retrying on EINTR. A file that shrinks after
  // fstat ends early and the buffer is trimmed to the bytes read; bytes beyond the stat size are
  // not read.
  while (got < data.size()) {
    const ssize_t n = ::read(in, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      return Fail(NormalizeFailed(storage::PathError("read", input_path, err)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(in);
  data.resize(got);

  MIRELO_ASSIGN_OR_RETURN(std::string geojson, Execute(data, *checked));
  // The directory is created with mode 0750 only after the run succeeds, so a failed run leaves no
  // output file.
  if (Status s = storage::MkdirAll(out_dir, 0750); !s) return Fail(NormalizeFailed(s.error()));
  const std::string path = out_dir + "/" + kNormalizedFileName;
  // An existing output file is truncated and replaced; a new one gets mode 0640.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0) return Fail(NormalizeFailed(storage::PathError("open", path, errno)));
  size_t done = 0;
  // Loops over partial writes and retries on EINTR.
  while (done < geojson.size()) {
    const ssize_t n = ::write(out, geojson.data() + done, geojson.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(out);
      return Fail(NormalizeFailed(storage::PathError("write", path, err)));
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is reported too, since a write error can first appear there.
  if (::close(out) != 0) return Fail(NormalizeFailed(storage::PathError("close", path, errno)));
  return path;
}

}  // namespace mirelo::aiimport
