/*
 * Prepares a local file for AI-assisted import and turns the model's plan into a public account of
 * it. LooksTextual and LooksTextualFile decide from a bounded probe whether data is text at all.
 * SampleFile reads a bounded head, plus a tail for large non-JSON text, and BuildSample cuts it to
 * a sample that keeps whole JSON items where it can. AnalyzeRequestJSON packs the sample and file
 * metadata into the request that Analyzer::Analyze sends to its completer, whose answer becomes a
 * Plan. Summary and Public describe that plan as Provenance, which ProvenanceToJSON, RecordToJSON
 * and RecordFromJSON store and restore.
 */
#include "aiimport/analyze.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "aiimport/steps.h"
#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "llm/parser.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::aiimport {

namespace {

using nlohmann::json;

// Prefixes that mark data as binary whatever follows. The four-byte entries carry explicit lengths
// because they contain NUL bytes, which would end a plain literal early.
constexpr std::string_view kBinaryMagics[] = {
    std::string_view("PK\x03\x04", 4),
    "SQLite format 3",
    std::string_view("II*\x00", 4),
    std::string_view("MM\x00*", 4),
    "\x89PNG",
    "\x1F\x8B",
    "%PDF",
};

// Sent with every analysis request, after the supported operations.
constexpr char kOutputKindNote[] =
    "Return output_kind geojson. Mirelo writes a local GeoJSON file and inspects it with GDAL. "
    "Do not emit GeoPackage or other formats.";

// ASCII blanks only; Unicode spaces do not count here.
bool IsSampleBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The longest valid UTF-8 prefix, then a cut after the last line feed, "}"
// or "," when that lies in the second half.
std::string TrimIncomplete(std::string_view data) {
  // Stops at the first byte that does not start a valid sequence (a replacement rune of length 1),
  // so a character split at the buffer's end is dropped. A literal U+FFFD in the data decodes with
  // length 3 and is kept.
  size_t valid = 0;
  while (valid < data.size()) {
    auto [r, n] = strx::DecodeRune(data, valid);
    if (r == 0xFFFD && n == 1) break;
    valid += n;
  }
  data = data.substr(0, valid);
  const size_t cut = data.find_last_of("\n},");
  // The cut is taken only past the midpoint, so the sample never shrinks below half: with 1000
  // valid bytes and the last '}' at 700, 701 bytes remain; if that '}' is at 300, all 1000 are
  // kept.
  if (cut != std::string_view::npos && cut > data.size() / 2) data = data.substr(0, cut + 1);
  return std::string(data);
}

// Skips any mix of the leading three-byte marker and blanks. The data then counts as JSON-like if
// it starts with { or [, holds a JavaScript assignment, or has either bracket in its first 256
// bytes.
bool LooksJSONLike(std::string_view data) {
  for (;;) {
    if (data.starts_with("\xEF\xBB\xBF")) {
      data.remove_prefix(3);
    } else if (!data.empty() && IsSampleBlank(data[0])) {
      data.remove_prefix(1);
    } else {
      break;
    }
  }
  if (data.empty()) return false;
  if (data[0] == '{' || data[0] == '[') return true;
  if (HasJavaScriptAssignment(data)) return true;
  return data.substr(0, 256).find_first_of("{[") != std::string_view::npos;
}

// Objects are kept whole or cut; arrays are rebuilt from at most four whole object or array items
// that fit the budget. A scalar item, a broken item or a missing ']' stops the scan. The budget is
// at least 2, enough for "[]".
std::string FirstCompleteItems(std::string_view text, size_t budget) {
  if (budget < 2) budget = 2;
  if (text.empty()) return {};
  if (text[0] == '{') {
    return text.size() <= budget ? std::string(text) : TrimIncomplete(text.substr(0, budget));
  }
  // Any other text becomes a plain byte prefix.
  if (text[0] != '[') return std::string(text.substr(0, budget));
  std::string out = "[";
  int count = 0;
  size_t pos = 1;
  while (count < 4) {
    while (pos < text.size() && (IsSampleBlank(text[pos]) || text[pos] == ',')) ++pos;
    if (pos >= text.size() || text[pos] == ']') break;
    if (text[pos] != '{' && text[pos] != '[') break;
    auto end = JSONValueEnd(text.substr(pos));
    if (!end) break;
    const size_t sep = count > 0 ? 1 : 0;
    // The trailing +1 reserves room for the closing ']'. With budget 100 and one 40-byte item
    // taken, out is 41 bytes; a 60-byte second item needs 60 + 1 + 41 + 1 = 103, so the scan stops
    // with 42 bytes.
    if (*end + sep + out.size() + 1 > budget) break;
    if (sep) out += ',';
    out.append(text.substr(pos, *end));
    pos += *end;
    ++count;
  }
  // If not even one item fits, it falls back to a cut of the raw prefix.
  if (count == 0) return TrimIncomplete(text.substr(0, budget));
  out += ']';
  return out;
}

// Text before the first bracket, such as an assignment wrapper, is always kept. The whole first
// value is returned if it ends within limit; otherwise the prefix is followed by as many leading
// items as fit the remaining budget.
std::string RepresentativeJSON(std::string_view data, size_t limit) {
  const size_t first = data.find_first_of("[{");
  if (first == std::string_view::npos) {
    return data.size() <= limit ? std::string(data) : TrimIncomplete(data.substr(0, limit));
  }
  auto end = JSONValueEnd(data.substr(first));
  if (end && first + *end <= limit) return std::string(data.substr(0, first + *end));
  // When the prefix alone reaches limit, the budget is 0, FirstCompleteItems raises it to 2, and
  // the result can run past limit.
  const size_t budget = limit > first ? limit - first : 0;
  return std::string(data.substr(0, first)) + FirstCompleteItems(data.substr(first), budget);
}

// Unknown operation names come back unchanged as their own summary line.
std::string SummarizeOp(const Op& op) {
  if (op.op == kOpExtractJavaScriptAssignment) return "Extract JSON from JavaScript wrapper";
  if (op.op == kOpExtractJSON) return "Extract JSON object or array";
  if (op.op == kOpSelectJSONPath) return "Select contained FeatureCollection";
  if (op.op == kOpAsFeatureCollection) return "Build a GeoJSON FeatureCollection";
  if (op.op == kOpCoerceCoordinates) return "Convert coordinates to numeric values";
  if (op.op == kOpDecodeCoordinates) {
    if (!op.decoder || op.decoder->type != kDecoderCharCodes) return "Decode coordinate strings";
    std::string line = "Decode coordinate strings (decimal character codes";
    if (op.decoder->width > 0) line += ", width " + std::to_string(op.decoder->width);
    if (!op.decoder->separator.empty()) {
      line += ", separator \"";
      for (char c : op.decoder->separator) {
        // Quotes and backslashes gain a backslash so the separator reads as a quoted string, for
        // example separator "," for a comma.
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    }
    return line + ")";
  }
  return op.op;
}

void AppendKey(std::string& out, std::string_view key) {
  // Relies on out starting with "{": any length above 1 means a key is already written, so a comma
  // is needed first.
  if (out.size() > 1) out += ',';
  jsonx::AppendString(out, key);
  out += ':';
}

// A missing or non-array key gives an empty list, and entries that are not strings are skipped.
std::vector<std::string> StringList(const json& v, std::string_view key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const json& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace

// Only the first kTextProbeBytes count. A binary signature or any NUL byte means not text. Invalid
// UTF-8 still counts as text when under one byte in ten is a control byte outside the
// tab-to-carriage-return range: 9 of 100 passes, 10 fails. Valid UTF-8 must not be blank; a
// leading #, <, [ or {, or a JavaScript assignment, settles it, and otherwise at least 80% of
// runes must be printable, tab or line breaks.
bool LooksTextual(std::string_view data) {
  if (data.empty()) return false;
  data = data.substr(0, kTextProbeBytes);
  for (std::string_view magic : kBinaryMagics) {
    if (data.starts_with(magic)) return false;
  }
  if (data.find('\0') != std::string_view::npos) return false;
  if (!strx::IsValidUTF8(data)) {
    size_t control = 0;
    for (unsigned char c : data) {
      if (c <= 0x08 || (c >= 0x0E && c <= 0x1F)) ++control;
    }
    return control * 10 < data.size();
  }
  const std::string_view t = strx::TrimUnicodeSpace(data);
  if (t.empty()) return false;
  if (t[0] == '#' || t[0] == '<' || t[0] == '[' || t[0] == '{') return true;
  if (HasJavaScriptAssignment(t)) return true;
  size_t runes = 0;
  size_t ok = 0;
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = strx::DecodeRune(t, i);
    i += n;
    ++runes;
    if (r == '\n' || r == '\t' || r == '\r' || r >= 32) ++ok;
  }
  return ok * 10 >= runes * 8;
}

bool LooksTextualFile(const std::string& path) {
  // A file that cannot be opened, cannot be read or is empty is not text. A single read is taken,
  // so a short read judges fewer bytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kTextProbeBytes];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  return LooksTextual(std::string_view(buf, static_cast<size_t>(n)));
}

Sample BuildSample(std::string_view data, bool all_read) {
  Sample s;
  // Small data read in full is used verbatim and is not marked truncated.
  if (all_read && data.size() <= kSampleHeadBytes) {
    s.text = std::string(data);
  } else if (LooksJSONLike(data)) {
    s.text = RepresentativeJSON(data, kSampleHeadBytes);
    // For JSON-like data, truncated means the file was not read in full, or the sample is shorter
    // than the data once outer space is trimmed.
    s.truncated = !all_read || s.text.size() < strx::TrimUnicodeSpace(data).size();
  } else {
    // Other text is cut to the head limit and always marked truncated, since this branch means the
    // data is large or only partly read.
    s.text = data.size() > kSampleHeadBytes ? TrimIncomplete(data.substr(0, kSampleHeadBytes))
                                            : std::string(data);
    s.truncated = true;
  }
  s.bytes = static_cast<int64_t>(s.text.size());
  return s;
}

// A single read of up to kSampleReadBytes; all_read holds when it covers the size fstat reported.
Result<Sample> SampleFile(const std::string& path, const SampleMeta& /*meta*/) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(storage::PathError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(storage::PathError("stat", path, err));
  }
  const size_t size = static_cast<size_t>(info.st_size);
  std::string head(std::min(size, kSampleReadBytes), '\0');
  ssize_t n;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(storage::PathError("read", path, err));
  }
  head.resize(static_cast<size_t>(n));
  Sample s = BuildSample(head, head.size() >= size);
  // For non-JSON text, a tail from the file's end is added behind a separator line. This happens
  // only when the unread part is at least the tail's length, so head and tail cannot overlap.
  // pread reads at a fixed offset, and a failed tail read leaves the head-only sample.
  if (head.size() < size && !LooksJSONLike(head) && size - head.size() >= kSampleTailBytes) {
    std::string tail(kSampleTailBytes, '\0');
    ssize_t t;
    do {
      t = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - kSampleTailBytes));
    } while (t < 0 && errno == EINTR);
    if (t > 0) {
      tail.resize(static_cast<size_t>(t));
      s.text += "\n\xE2\x80\xA6\n";
      s.text += tail;
      s.truncated = true;
      s.bytes = static_cast<int64_t>(s.text.size());
    }
  }
  ::close(fd);
  return s;
}

// Text fields that are blank after trimming, and zero sizes, are left out. sample_truncated,
// sample, the operation list and the note are always present.
std::string AnalyzeRequestJSON(const Sample& sample, const SampleMeta& meta) {
  // Written by hand to keep the documented key order; strings go through
  // the shared writer, so invalid bytes of a sample become U+FFFD.
  std::string out = "{";
  auto text = [&](std::string_view key, std::string_view value) {
    const std::string_view v = strx::TrimUnicodeSpace(value);
    if (v.empty()) return;
    AppendKey(out, key);
    jsonx::AppendString(out, v);
  };
  text("filename", meta.filename);
  text("url_path", meta.url_path);
  text("content_type", meta.content_type);
  if (meta.content_length != 0) {
    AppendKey(out, "content_length");
    out += std::to_string(meta.content_length);
  }
  if (meta.size != 0) {
    AppendKey(out, "size");
    out += std::to_string(meta.size);
  }
  AppendKey(out, "sample_truncated");
  out += sample.truncated ? "true" : "false";
  AppendKey(out, "sample");
  jsonx::AppendString(out, sample.text);
  AppendKey(out, "supported_operations");
  out += '[';
  for (size_t i = 0; i < SupportedOps().size(); ++i) {
    if (i > 0) out += ',';
    jsonx::AppendString(out, SupportedOps()[i]);
  }
  out += ']';
  AppendKey(out, "output_kind_note");
  jsonx::AppendString(out, kOutputKindNote);
  out += '}';
  return out;
}

Result<Plan> Analyzer::Analyze(const ctx::Context& c, const Sample& sample,
                               const SampleMeta& meta) const {
  // Refuses before building the request, so nothing is sent when AI Import is off.
  if (!Enabled()) return Fail(encerr::Error::New("llm_disabled", "AI Import is not configured."));
  const std::string request = AnalyzeRequestJSON(sample, meta);
  auto answer = completer_->Complete(c, ImportAnalyzerPrompt(), request);
  // A completer failure becomes llm_failed, with the cause's text in the details; errors from
  // decoding the plan are returned as they are.
  if (!answer) {
    return Fail(encerr::Error::New("llm_failed",
                                   "AI couldn't determine a reliable way to import this source.",
                                   json{{"cause", answer.error().Text()}}));
  }
  return UnmarshalPlan(llm::ExtractJSONObject(*answer));
}

// One line per operation, then "Produce standard GeoJSON" for geojson or json output unless a line
// already reads exactly that.
std::vector<std::string> Summary(const Plan& plan) {
  std::vector<std::string> lines;
  if (plan.operations) {
    for (const Op& op : *plan.operations) lines.push_back(SummarizeOp(op));
  }
  constexpr std::string_view kProduce = "Produce standard GeoJSON";
  if ((plan.output_kind == "geojson" || plan.output_kind == "json") &&
      std::find(lines.begin(), lines.end(), kProduce) == lines.end()) {
    lines.emplace_back(kProduce);
  }
  return lines;
}

// Status is always "planned". When the cleaned description is empty, a fallback is chosen from the
// operations present, with JavaScript plus decoding taking precedence, then JavaScript, decoding
// and selection; for example, a JavaScript extract with a path selection gives "JavaScript-wrapped
// GeoJSON.".
Provenance Public(const Plan& plan) {
  Provenance p;
  p.status = "planned";
  p.plan_version = plan.version;
  p.description = SanitizeDescription(plan.description);
  bool js = false, decode = false, select = false;
  if (plan.operations) {
    for (const Op& op : *plan.operations) {
      p.operations.push_back(op.op);
      js = js || op.op == kOpExtractJavaScriptAssignment;
      decode = decode || op.op == kOpDecodeCoordinates;
      select = select || op.op == kOpSelectJSONPath;
    }
  }
  if (p.description.empty()) {
    if (js && decode) {
      p.description = "JavaScript-wrapped GeoJSON with encoded coordinate values.";
    } else if (js) {
      p.description = "JavaScript-wrapped GeoJSON.";
    } else if (decode) {
      p.description = "GeoJSON-like data with encoded coordinate values.";
    } else if (select) {
      p.description = "Nested JSON containing geospatial records.";
    } else {
      p.description = "Non-standard textual geospatial data.";
    }
  }
  p.summary = Summary(plan);
  p.output_kind = plan.output_kind;
  return p;
}

// used is always written; other keys appear only when non-empty, non-zero or true.
// RecordFromJSON's defaults therefore restore the same values from the shortened object.
json ProvenanceToJSON(const Provenance& p) {
  json out = {{"used", p.used}};
  if (!p.status.empty()) out["status"] = p.status;
  if (p.plan_version != 0) out["plan_version"] = p.plan_version;
  if (!p.description.empty()) out["description"] = p.description;
  if (!p.summary.empty()) out["summary"] = p.summary;
  if (!p.operations.empty()) out["operations"] = p.operations;
  if (!p.output_kind.empty()) out["output_kind"] = p.output_kind;
  if (!p.content_type.empty()) out["content_type"] = p.content_type;
  if (p.sample_bytes != 0) out["sample_bytes"] = p.sample_bytes;
  if (p.sample_truncated) out["sample_truncated"] = true;
  return out;
}

json RecordToJSON(const Record& r) {
  json out = ProvenanceToJSON(r.provenance);
  out["plan"] = PlanToJSON(r.plan);
  return out;
}

// value() returns the default for a missing key, but the library throws if a present key has the
// wrong type. A missing "used" reads as true.
Result<Record> RecordFromJSON(const json& v) {
  if (!v.is_object()) return Fail("stored AI import record is malformed");
  Record r;
  Provenance& p = r.provenance;
  p.used = v.value("used", true);
  p.status = v.value("status", "");
  p.plan_version = v.value("plan_version", 0);
  p.description = v.value("description", "");
  p.summary = StringList(v, "summary");
  p.operations = StringList(v, "operations");
  p.output_kind = v.value("output_kind", "");
  p.content_type = v.value("content_type", "");
  p.sample_bytes = v.value("sample_bytes", int64_t{0});
  p.sample_truncated = v.value("sample_truncated", false);
  // A missing or null plan leaves the default Plan; a plan that fails to decode fails the whole
  // record.
  if (auto plan = v.find("plan"); plan != v.end() && !plan->is_null()) {
    MIRELO_ASSIGN_OR_RETURN(r.plan, PlanFromJSON(*plan));
  }
  return r;
}

}  // namespace mirelo::aiimport
