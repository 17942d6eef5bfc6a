#include "dataset/origin.h"

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::dataset {
namespace {

using strx::TrimSpace;

// Removes user information from the authority of any text, URL or not:
// the authority starts after "scheme://" (or a leading "//") and ends at
// the first "/", "?" or "#"; everything through its last "@" goes.
std::string StripUserInfo(std::string_view text) {
  size_t start = 0;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (text.starts_with("//")) {
    start = 2;
  }
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(text.substr(start + at + 1));
  return out;
}

// URL and Endpoint: the redacted form when there is one, else the text
// kept as it was but without user information.
std::string PublicLocation(const std::string& text) {
  if (text.empty()) return text;
  std::string redacted = RedactURL(text);
  if (!redacted.empty()) return redacted;
  return StripUserInfo(text);
}

struct TextField {
  const char* key;
  std::string Origin::*member;
};

constexpr TextField kTextFields[] = {
    {"source_id", &Origin::source_id},   {"url", &Origin::url},
    {"content_type", &Origin::content_type},
    {"service_url", &Origin::service_url},
    {"layer_name", &Origin::layer_name}, {"bucket", &Origin::bucket},
    {"key", &Origin::key},               {"endpoint", &Origin::endpoint},
    {"region", &Origin::region},         {"account", &Origin::account},
    {"dataset", &Origin::dataset},       {"version", &Origin::version},
    {"schema", &Origin::schema},         {"table", &Origin::table},
    {"workspace", &Origin::workspace},
};

}  // namespace

std::string RedactURL(std::string_view text) {
  auto parsed = security::ParseURL(TrimSpace(text));
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return "";
  security::URL u = *parsed;
  u.user.reset();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  return u.String();
}

Origin Origin::Public() const {
  Origin out = *this;
  out.url = PublicLocation(url);
  if (!service_url.empty()) out.service_url = RedactURL(service_url);
  out.endpoint = PublicLocation(endpoint);
  return out;
}

nlohmann::json OriginToJSON(const Origin& origin) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = origin.kind;
  for (const TextField& f : kTextFields) {
    const std::string& v = origin.*(f.member);
    if (!v.empty()) out[f.key] = v;
  }
  if (origin.layer_id) out["layer_id"] = *origin.layer_id;
  if (origin.folder != 0) out["folder"] = origin.folder;
  return out;
}

Result<Origin> OriginFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) return Fail("dataset origin: not an object");
  Origin origin;
  auto text = [&](const char* key, std::string& out) -> Status {
    const nlohmann::json* v = jsonx::FindFold(value, key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) {
      return Fail(std::string("dataset origin: ") + key + " is not a string");
    }
    out = v->get<std::string>();
    return Ok();
  };
  auto integer = [&](const char* key) -> Result<std::optional<int64_t>> {
    const nlohmann::json* v = jsonx::FindFold(value, key);
    if (v == nullptr || v->is_null()) return std::optional<int64_t>();
    if (!v->is_number_integer()) {
      return Fail(std::string("dataset origin: ") + key + " is not an integer");
    }
    return std::optional<int64_t>(v->get<int64_t>());
  };
  MIRELO_RETURN_IF_ERROR(text("kind", origin.kind));
  for (const TextField& f : kTextFields) {
    MIRELO_RETURN_IF_ERROR(text(f.key, origin.*(f.member)));
  }
  MIRELO_ASSIGN_OR_RETURN(origin.layer_id, integer("layer_id"));
  MIRELO_ASSIGN_OR_RETURN(std::optional<int64_t> folder, integer("folder"));
  origin.folder = folder.value_or(0);
  return origin;
}

nlohmann::json DatasetToJSON(const Dataset& dataset) {
  nlohmann::json out{{"job_id", dataset.job_id},
                     {"origin", OriginToJSON(dataset.origin)}};
  if (!dataset.kind.empty()) out["kind"] = dataset.kind;
  return out;
}

std::string S3ObjectURL(std::string_view bucket, std::string_view key) {
  bucket = TrimSpace(bucket);
  key = TrimSpace(key);
  if (key.starts_with('/')) key.remove_prefix(1);
  if (bucket.empty() || key.empty()) return "";
  return "s3://" + std::string(bucket) + "/" + std::string(key);
}

std::string AzureBlobURL(std::string_view account, std::string_view container,
                         std::string_view blob) {
  account = TrimSpace(account);
  container = TrimSpace(container);
  blob = TrimSpace(blob);
  if (blob.starts_with('/')) blob.remove_prefix(1);
  if (account.empty() || container.empty() || blob.empty()) return "";
  return "azure://" + std::string(account) + "/" + std::string(container) +
         "/" + std::string(blob);
}

}  // namespace mirelo::dataset
