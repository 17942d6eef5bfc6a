/*
 * Holds the fixed table of 21 source kinds and the lookups over it. Each row pairs a lower-case
 * key and display title with the sign-in and saving flags, the two requirement flags its parse
 * honours, its parse function and, for four kinds, a stored-secrets rule. Kinds hands the table
 * out as a span, FindKind scans it by exact key, and KindUnavailable builds the refusal that names
 * a kind. ReparseSelection reruns a kind's parse under the selection flags and puts back the saved
 * source_id, because a parse never sets one.
 */
#include "source/kinds.h"

#include <array>

#include <nlohmann/json.hpp>

#include "source/hub.h"
#include "source/kinds_database.h"
#include "source/kinds_storage.h"
#include "source/kinds_warehouse.h"
#include "source/project.h"
#include "source/public_data.h"
#include "source/publishing.h"
#include "source/url_http.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

// key, title, sign-in, savable, honours requireSecrets, honours
// requireResource, parse, stored-secrets rule.
constexpr std::array<KindRule, 21> kKinds = {{
    {"url", "URL", false, true, false, false, ParseURLKind, nullptr},
    {"http", "HTTP/API", false, true, true, false, ParseHTTPKind, NormalizeHTTPSecrets},
    {"ckan", "CKAN", false, true, true, true, ParseCKANKind, NormalizeCKANSecrets},
    {"stac", "STAC", false, true, true, true, ParseSTACKind, NormalizeSTACSecrets},
    {"ogcfeatures", "OGC API Features", false, true, true, true, ParseOGCFeaturesKind,
     NormalizeOGCFeaturesSecrets},
    {"featureserver", "ArcGIS FeatureServer", false, true, false, true, ParseFeatureServerKind,
     nullptr},
    {"geonode", "GeoNode", true, true, true, true, ParseGeoNodeKind, nullptr},
    {"geoserver", "GeoServer", true, true, true, true, ParseGeoServerKind, nullptr},
    {"s3", "S3", false, true, true, true, ParseS3, nullptr},
    {"azureblob", "Azure Blob", false, true, true, true, ParseAzureBlob, nullptr},
    {"gdrive", "Google Drive", true, true, false, true, ParseGDrive, nullptr},
    {"postgis", "PostGIS", true, true, true, true, ParsePostGIS, nullptr},
    {"sqlserver", "SQL Server", true, true, true, true, ParseSQLServer, nullptr},
    {"mysql", "MySQL", true, true, true, true, ParseMySQL, nullptr},
    {"oracle", "Oracle", true, true, true, true, ParseOracle, nullptr},
    {"duckdb", "DuckDB", false, false, false, true, ParseDuckDB, nullptr},
    {"bigquery", "BigQuery", true, true, true, true, ParseBigQuery, BigQueryStoredSecrets},
    {"snowflake", "Snowflake", true, true, true, true, ParseSnowflake, SnowflakeStoredSecrets},
    {"hub", "Hub", true, true, true, true, ParseHubKind, nullptr},
    {"qfieldcloud", "QFieldCloud", true, true, true, false, ParseQFieldCloudKind, nullptr},
    {"merginmaps", "Mergin Maps", true, true, true, false, ParseMerginMapsKind, nullptr},
}};

}  // namespace

// The span views static constexpr storage, so it and the row pointers FindKind returns stay valid
// for the whole program.
std::span<const KindRule> Kinds() { return kKinds; }

// A linear scan over at most 21 rows. The comparison is exact and case-sensitive, so callers must
// lower-case and trim the key first; " PostGIS " finds nothing here.
const KindRule* FindKind(std::string_view key, std::span<const KindRule> kinds) {
  for (const KindRule& kind : kinds) {
    // Returns a pointer into the given span, not a copy, so the row lives only as long as that
    // span's storage.
    if (kind.key == key) return &kind;
  }
  return nullptr;
}

// The details carry the kind key, for example {"type":"gdrive"}, and the message uses the title,
// "Google Drive sources are not available."
encerr::Error KindUnavailable(const KindRule& kind) {
  return encerr::Error::New("unsupported_source",
                            std::string(kind.title) + " sources are not available.",
                            {{"type", std::string(kind.key)}});
}

Result<Spec> ReparseSelection(KindParse parse, const std::string& configuration,
                              const Spec& saved) {
  // kSelectionFlags requires the resource but not the credentials, so a merged configuration
  // without a table is refused while a missing password passes.
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, parse(configuration, kSelectionFlags));
  // A parse's result has an empty source_id, so the saved one is copied over here, trimmed; " 0123
  // " becomes "0123".
  parsed.spec.source_id = strx::Trim(saved.source_id);
  return std::move(parsed.spec);
}

}  // namespace mirelo::source
