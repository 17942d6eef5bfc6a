/*
 * Lays a resource selection over a saved source definition and revalidates the result with that
 * kind's parse. ApplyResource lowercases and trims the type, returns the public form for "url" and
 * "http", and otherwise dispatches through the kApply table to a per-kind merge. Each merge reads
 * the selection, builds a JSON object of fields, and ends in ReparseMerged. ReparseMerged replaces
 * matching members case-insensitively, parses with only the resource requirement, drops
 * credentials and keeps the trimmed source_id.
 */
#include "source/resource.h"

#include <array>

#include <nlohmann/json.hpp>

#include "source/config.h"
#include "source/hub.h"
#include "source/kinds_database.h"
#include "source/kinds_storage.h"
#include "source/kinds_warehouse.h"
#include "source/kinds.h"
#include "source/parse.h"
#include "source/project.h"
#include "source/public_data.h"
#include "source/publishing.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;


Result<Spec> ApplyS3Resource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  std::string key;
  MIRELO_RETURN_IF_ERROR(sel.Get("key", &key));
  // A blank key is refused before the merge, as invalid_parameter.
  if (strx::TrimSpace(key).empty()) return Fail(InvalidParameter("An object key is required."));
  return ReparseMerged(spec, "s3", "S3 source configuration is not valid JSON.",
                       {{"key", key}});
}

Result<Spec> ApplyAzureBlobResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  std::string container, blob, key;
  MIRELO_RETURN_IF_ERROR(sel.Get("container", &container));
  MIRELO_RETURN_IF_ERROR(sel.Get("blob", &blob));
  MIRELO_RETURN_IF_ERROR(sel.Get("key", &key));
  // The blob name falls back to "key". The container overrides the saved one only when it is not
  // blank; the blob always replaces.
  std::string name = strx::Trim(blob);
  if (name.empty()) name = strx::Trim(key);
  if (name.empty()) return Fail(InvalidParameter("A blob name is required."));
  nlohmann::json fields = {{"blob", name}};
  if (!strx::TrimSpace(container).empty()) fields["container"] = container;
  return ReparseMerged(spec, "azureblob", "Azure Blob source configuration is not valid JSON.",
                       fields);
}

Result<Spec> ApplyFeatureServerResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  std::optional<int64_t> layer;
  MIRELO_RETURN_IF_ERROR(sel.Get("layer_id", &layer));
  nlohmann::json fields = nlohmann::json::object();
  // An absent layer_id leaves the fields empty, so the saved definition is only reparsed.
  if (layer) fields["layer_id"] = *layer;
  return ReparseMerged(spec, "featureserver",
                       "FeatureServer source configuration is not valid JSON.", fields);
}

using KindApply = Result<Spec> (*)(const Spec& spec, std::string_view selection);

struct ApplyRule {
  std::string_view key;
  KindApply apply;
};

// Every savable kind but "url" and "http", which have nothing to select.
constexpr std::array<ApplyRule, 18> kApply = {{
    {"ckan", ApplyCKANResource},
    {"stac", ApplySTACResource},
    {"ogcfeatures", ApplyOGCFeaturesResource},
    {"featureserver", ApplyFeatureServerResource},
    {"geonode", ApplyGeoNodeResource},
    {"geoserver", ApplyGeoServerResource},
    {"s3", ApplyS3Resource},
    {"azureblob", ApplyAzureBlobResource},
    {"gdrive", ApplyGDriveResource},
    {"postgis", ApplyPostGISResource},
    {"sqlserver", ApplySQLServerResource},
    {"mysql", ApplyMySQLResource},
    {"oracle", ApplyOracleResource},
    {"bigquery", ApplyBigQueryResource},
    {"snowflake", ApplySnowflakeResource},
    {"hub", ApplyHubResource},
    {"qfieldcloud", ApplyProjectResource},
    {"merginmaps", ApplyProjectResource},
}};

}  // namespace

Result<Spec> ReparseMerged(const Spec& saved, std::string_view kind, std::string_view message,
                           const nlohmann::json& fields) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(saved.configuration, std::string(message)));
  nlohmann::json merged = in.json();
  // Removes every saved member whose key matches the field's in any case. Without this, a saved
  // "Layer" would survive beside the new "layer".
  for (auto field = fields.begin(); field != fields.end(); ++field) {
    for (auto it = merged.begin(); it != merged.end();) {
      if (strx::EqualFold(it.key(), field.key())) {
        it = merged.erase(it);
      } else {
        ++it;
      }
    }
    merged[field.key()] = field.value();
  }
  const KindRule* rule = FindKind(kind);
  // A kind that is known but has no parse is reported as unavailable. An unknown kind gets the
  // generic refusal.
  if (rule == nullptr || rule->parse == nullptr) {
    if (rule != nullptr) return Fail(KindUnavailable(*rule));
    return Fail(Error::New("invalid_source", "This source type cannot be saved.",
                           {{"type", std::string(kind)}}));
  }
  // The replace handler substitutes invalid UTF-8 rather than throwing during the dump.
  std::string text = merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Secrets are not required, because a saved definition holds none; the resource is required.
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, rule->parse(text, {false, true}));
  // Anything the parse split off as a credential is discarded, so the merged spec carries none.
  parsed.secrets.Clear();
  parsed.spec.type = std::string(rule->key);
  parsed.spec.source_id = strx::Trim(saved.source_id);
  return std::move(parsed.spec);
}

Result<Spec> ApplyResource(const Spec& spec, std::string_view selection) {
  // Lookup is by the lowercased, trimmed type, so " GeoNode " finds "geonode".
  std::string key = strx::Lower(strx::TrimSpace(spec.type));
  if (key == "url" || key == "http") {
    std::optional<Spec> pub = Public(spec);
    // When no public form is available, the result is an empty configuration typed with the
    // normalized key.
    Spec out = pub ? std::move(*pub) : Spec{.type = key, .source_id = "", .configuration = ""};
    out.source_id = strx::Trim(spec.source_id);
    return out;
  }
  for (const ApplyRule& rule : kApply) {
    if (rule.key != key) continue;
    return rule.apply(spec, selection);
  }
  // Reached for any type absent from kApply, and the details echo the type exactly as given.
  return Fail(Error::New("invalid_source", "This source type cannot be saved.",
                         {{"type", spec.type}}));
}

}  // namespace mirelo::source
