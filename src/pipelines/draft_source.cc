// Resolving the drafted source and destination among the owner's own saved
// records: the model's ids are only trusted when they name one of them.
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "destinations/store.h"
#include "jsonx/marshal.h"
#include "pipelines/draft.h"
#include "pipelines/schedule.h"
#include "security/url.h"
#include "source/parse.h"
#include "sources/store.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

std::string TrimmedText(std::string_view s) { return std::string(strx::TrimUnicodeSpace(s)); }

// Unicode simple case folding of both sides.
bool FoldEqual(std::string_view a, std::string_view b) {
  // Both sides are decoded from UTF-8 into ICU strings and folded, so names differing only in
  // case, e.g. "Roads" and "ROADS", compare equal.
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  return ua.foldCase() == ub.foldCase();
}

// Parses without exceptions. Malformed JSON, a non-object, a missing key or a non-string value all
// give an empty string, so callers treat "no usable value" uniformly.
std::string ConfigText(std::string_view configuration, const char* key) {
  json cfg = json::parse(configuration, nullptr, /*allow_exceptions=*/false);
  if (!cfg.is_object()) return {};
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string TrimURL(std::string_view url) {
  std::string_view t = strx::TrimUnicodeSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Only saved sources of type "url" are compared, by the "url" field of their configuration,
// case-folded after trimming. An empty or slash-only input never matches.
const sources::View* ViewByURL(const std::vector<sources::View>& views, std::string_view url) {
  const std::string want = TrimURL(url);
  if (want.empty()) return nullptr;
  for (const sources::View& v : views) {
    if (v.type != "url") continue;
    if (FoldEqual(TrimURL(ConfigText(v.configuration, "url")), want)) return &v;
  }
  return nullptr;
}

template <class View>
const View* ByID(const std::vector<View>& views, std::string_view id) {
  const std::string want = TrimmedText(id);
  if (want.empty()) return nullptr;
  for (const View& v : views) {
    if (v.id == want) return &v;
  }
  return nullptr;
}

template <class View>
std::vector<const View*> ByName(const std::vector<View>& views, std::string_view name) {
  std::vector<const View*> out;
  for (const View& v : views) {
    if (FoldEqual(v.name, name)) out.push_back(&v);
  }
  return out;
}

// Keeps first-seen order, trims each entry and drops empties and repeats. The draft's blank
// new_url therefore disappears.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string t = TrimmedText(s);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string FirstHTTPURL(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::string_view t = strx::TrimUnicodeSpace(c);
    while (!t.empty() && (t.back() == '.' || t.back() == ',' || t.back() == ')' || t.back() == ';')) {
      t.remove_suffix(1);
    }
    const std::string lower = strx::Lower(t.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(t);
  }
  return {};
}

// Lowercases the whole text, splits on Unicode spaces, uppercases the first code point of each
// word and joins the words with single spaces. For example, "MAIN   roads" → "Main Roads".
std::string TitleCase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  u.toLower();
  std::string lower;
  u.toUTF8String(lower);
  std::string out;
  size_t i = 0;
  while (i < lower.size()) {
    // DecodeRune returns the code point and its byte length at i; the length is what advances the
    // index.
    while (i < lower.size() && strx::IsUnicodeSpace(strx::DecodeRune(lower, i).first)) {
      i += strx::DecodeRune(lower, i).second;
    }
    if (i >= lower.size()) break;
    size_t start = i;
    while (i < lower.size() && !strx::IsUnicodeSpace(strx::DecodeRune(lower, i).first)) {
      i += strx::DecodeRune(lower, i).second;
    }
    std::string word = lower.substr(start, i - start);
    auto [first, len] = strx::DecodeRune(word, 0);
    icu::UnicodeString head(static_cast<UChar32>(first));
    head.toUpper();
    std::string up;
    head.toUTF8String(up);
    if (!out.empty()) out += ' ';
    out += up + word.substr(len);
  }
  return out;
}

UnresolvedField Question(std::string field, std::string label, std::string message) {
  return UnresolvedField{std::move(field), std::move(label), {}, std::move(message)};
}

}  // namespace

// A blank zone defaults to UTC. Anything else must be a known zone; the error carries the trimmed
// value.
Result<std::string> NormalizeGenerateTimezone(std::string_view zone) {
  const std::string z = TrimmedText(zone);
  if (z.empty()) return std::string("UTC");
  if (KnownZone(z)) return z;
  return Fail(encerr::Error::New("invalid_parameter", "Timezone is not a valid IANA identifier.",
                                 json{{"timezone", z}}));
}

// Keys are sought with surrounding double quotes in the lowercased text, so they match as whole
// JSON strings: "\"Token\"" matches, "\"api_token\"" does not.
bool SecretsInLLMPayload(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "password", "secret_key", "access_key", "private_key", "passphrase",
      "authorization", "api_key", "session", "token", "personal access"};
  const std::string lower = strx::Lower(text);
  for (std::string_view k : kKeys) {
    if (lower.find("\"" + std::string(k) + "\"") != std::string::npos) return true;
  }
  return false;
}

// Drops user info, query and fragment so only scheme, host and path reach the catalog. Unparsable
// URLs and URLs without a host give an empty string.
std::string PublicCatalogURL(std::string_view url) {
  Result<security::URL> u = security::ParseURL(TrimmedText(url));
  if (!u || u->host.empty()) return {};
  u->user.reset();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

// Appends to the caller's vectors without clearing them. Project sources are skipped, and only
// url/http sources carry a URL. Destinations are listed with an empty URL.
void CompileCatalogs(const std::vector<sources::View>& srcs,
                     const std::vector<destinations::View>& dsts,
                     std::vector<llm::CatalogItem>& src_items,
                     std::vector<llm::CatalogItem>& dst_items) {
  for (const sources::View& v : srcs) {
    if (source::ProjectSource(v.type)) continue;
    llm::CatalogItem item{v.id, v.name, v.type, ""};
    if (v.type == "url" || v.type == "http") {
      if (std::string url = TrimmedText(ConfigText(v.configuration, "url")); !url.empty()) {
        item.url = PublicCatalogURL(url);
      }
    }
    src_items.push_back(std::move(item));
  }
  for (const destinations::View& v : dsts) dst_items.push_back({v.id, v.name, v.type, ""});
}

// True for s3, azureblob or hub draft types, or when the lowercased prompt names such a store.
// "bucket" counts only together with "s3". The result only chooses the wording of the source
// question.
bool LooksLikeCredentialedSource(std::string_view prompt, const llm::JobSourceDraft& draft) {
  const std::string type = strx::Lower(strx::TrimSpace(draft.type));
  if (type == "s3" || type == "azureblob" || type == "hub") return true;
  const std::string p = strx::Lower(prompt);
  auto has = [&p](std::string_view w) { return p.find(w) != std::string::npos; };
  return has("s3://") || has("s3 source") || (has("bucket") && has("s3")) || has("azure blob") ||
         has("azure://") || has("qfield") || has("mergin") || has("mirelo hub") ||
         has("hub source");
}

// Uses the last path segment without its extension, with _ and - turned into spaces, then
// title-cased. For example, path "/data/main_roads.geojson/" → "main_roads" → "Main Roads". A root
// path, an empty path, a failed parse or an empty result such as "/.geojson" gives "URL Source".
std::string SuggestNameFromURL(std::string_view url) {
  Result<security::URL> u = security::ParseURL(TrimmedText(url));
  if (!u || u->path.empty() || u->path == "/") return "URL Source";
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  std::string words(last);
  for (char& c : words) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string name = TitleCase(words);
  return name.empty() ? "URL Source" : name;
}

// Returns the source resource as a JSON string and appends any questions the user must answer to
// q. Every type except s3 and azureblob yields "{}", and most of them also add questions. A
// marshal failure also yields "{}".
std::string SourceResourceFor(const sources::View& view, std::string_view resource_key,
                              std::vector<UnresolvedField>& q) {
  const std::string key = TrimmedText(resource_key);
  const std::string& t = view.type;
  if (t == "s3") {
    if (key.empty()) {
      q.push_back(Question("source_key", "Object key", "Enter the S3 object key for this Job."));
      return "{}";
    }
    return jsonx::Marshal(json{{"key", key}}).value_or("{}");
  }
  if (t == "azureblob") {
    // The container comes from the saved source's own configuration, not the draft. A question is
    // asked only when both the container and the key are blank.
    const std::string container = TrimmedText(ConfigText(view.configuration, "container"));
    if (key.empty() && container.empty()) {
      q.push_back(Question("source_blob", "Blob", "Enter the Azure blob path for this Job."));
      return "{}";
    }
    json r = json::object();
    if (!container.empty()) r["container"] = container;
    if (!key.empty()) r["blob"] = key;
    return jsonx::Marshal(r).value_or("{}");
  }
  if (t == "hub") {
    q.push_back(Question("hub_folder", "Folder", "Choose the Hub folder."));
    q.push_back(Question("hub_dataset", "Dataset", "Choose the Hub dataset."));
    q.push_back(Question("hub_version", "Version", "Choose Latest or a specific Hub version."));
  } else if (t == "stac") {
    q.push_back(Question("collection", "Collection", "Choose the STAC collection."));
    q.push_back(Question("item", "Item", "Choose the STAC item."));
    q.push_back(Question("asset", "Asset", "Choose the STAC asset."));
  } else if (t == "ogcfeatures") {
    q.push_back(Question("collection", "Collection", "Choose the OGC collection or feature type."));
  } else if (t == "geonode") {
    q.push_back(Question("resource", "Resource", "Choose the GeoNode dataset."));
  } else if (t == "geoserver") {
    q.push_back(Question("workspace", "Workspace", "Choose the GeoServer workspace."));
    q.push_back(Question("layer", "Layer", "Choose the GeoServer layer."));
  } else if (t == "postgis" || t == "sqlserver" || t == "oracle") {
    // The display name used in the two question texts.
    const std::string kind = t == "postgis" ? "PostGIS" : t == "sqlserver" ? "SQL Server" : "Oracle";
    q.push_back(Question("schema", "Schema", "Choose the " + kind + " schema."));
    q.push_back(Question("table", "Table", "Choose the " + kind + " table or view."));
  } else if (t == "mysql") {
    q.push_back(Question("table", "Table", "Choose the MySQL table or view."));
  } else if (t == "bigquery") {
    q.push_back(Question("dataset", "Dataset", "Choose the BigQuery dataset."));
    q.push_back(Question("table", "Table", "Choose the BigQuery table or view."));
  } else if (t == "snowflake") {
    q.push_back(Question("database", "Database", "Choose the Snowflake database."));
    q.push_back(Question("schema", "Schema", "Choose the Snowflake schema."));
    q.push_back(Question("table", "Table", "Choose the Snowflake table or view."));
  }
  return "{}";
}

// Tries, in order: the draft id, a unique case-folded name, a prompt or draft URL that equals a
// saved url source, then a proposed new url source, and finally a question. Returned view pointers
// point into views, which must outlive the result.
SourceChoice ResolveGeneratedSource(const std::vector<sources::View>& views,
                                    const llm::JobSourceDraft& draft, std::string_view prompt) {
  SourceChoice out;
  auto choose = [&](const sources::View& v) {
    out.view = &v;
    out.resource = SourceResourceFor(v, draft.resource_key, out.questions);
  };
  if (const sources::View* v = ByID(views, draft.id)) {
    choose(*v);
    return out;
  }
  std::optional<std::string> ambiguous;
  // An ambiguous name does not stop the search. It is reported only if no later step resolves the
  // source.
  if (const std::string name = TrimmedText(draft.name); !name.empty()) {
    std::vector<const sources::View*> hits = ByName(views, name);
    if (hits.size() == 1) {
      choose(*hits[0]);
      return out;
    }
    if (hits.size() > 1) ambiguous = "Multiple Saved Sources match " + name + ".";
  }
  // Prompt URLs come before the draft's new_url, so a URL the user typed takes precedence.
  std::vector<std::string> candidates = PromptURLs(prompt);
  candidates.push_back(TrimmedText(draft.new_url));
  candidates = UniqueStrings(candidates);
  for (const std::string& c : candidates) {
    if (const sources::View* v = ViewByURL(views, c)) {
      choose(*v);
      return out;
    }
  }
  // A new url source is proposed with a "{}" resource and no questions. Any name ambiguity found
  // earlier is dropped here.
  if (std::string url = FirstHTTPURL(candidates); !url.empty()) {
    std::string name = TrimmedText(draft.new_name);
    if (name.empty()) name = SuggestNameFromURL(url);
    out.proposed = ProposedSource{"url", std::move(name), std::move(url)};
    out.resource = "{}";
    return out;
  }
  if (ambiguous) out.problems.push_back(*ambiguous);
  // A single question covers the source, and its wording depends on whether the prompt or draft
  // suggests a credentialed store.
  out.questions.push_back(Question(
      "source", "Saved Source",
      LooksLikeCredentialedSource(prompt, draft)
          ? "Select or create the Saved Source. Mirelo will not invent credentials."
          : "Choose which Saved Source this Job should import."));
  return out;
}

// Follows the source order without any URL step: id, then unique name, otherwise a question, plus
// a problem when several names matched.
DestChoice ResolveGeneratedDest(const std::vector<destinations::View>& views,
                                const llm::JobDestDraft& draft) {
  DestChoice out;
  if (const destinations::View* v = ByID(views, draft.id)) {
    out.view = v;
    return out;
  }
  if (const std::string name = TrimmedText(draft.name); !name.empty()) {
    std::vector<const destinations::View*> hits = ByName(views, name);
    if (hits.size() == 1) {
      out.view = hits[0];
      return out;
    }
    if (hits.size() > 1) out.problems.push_back("Multiple Saved Destinations match " + name + ".");
  }
  out.questions.push_back(Question("destination", "Saved Destination",
                                   "Choose which Saved Destination should receive the output."));
  return out;
}

}  // namespace mirelo::pipelines
