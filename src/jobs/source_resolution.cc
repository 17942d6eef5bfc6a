/*
 * Turns a source definition from a request into a parsed spec with secrets and, for inspection,
 * into an inspect job. ParseSource either resolves a saved source through the saved-source store
 * for the signed-in user or parses an inline definition. For imports it lays the request's
 * selection over a saved source; for connection use it keeps the stored definition.
 * InspectResolved dispatches on the type to the handler set for that kind and wipes the request's
 * credentials after the handler returns; most kinds without a handler still run their request
 * builder, so an invalid definition is reported before "unsupported_source". InspectSaved ties
 * these together and stamps the saved id on the job it created.
 */
#include "jobs/source_resolution.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "jobs/database_import.h"
#include "jobs/intake.h"
#include "jobs/public_data.h"
#include "source/kinds_database.h"
#include "source/kinds_storage.h"
#include "source/kinds_warehouse.h"
#include "source/parse.h"
#include "source/public_data.h"
#include "source/publishing.h"
#include "source/resource.h"
#include "source/url_http.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

Error Required() { return Error::New("invalid_source", "A source is required."); }

// The kind's "unsupported_source" answer, for the kinds whose inspect
// operation is not built yet.
Error Unavailable(std::string_view type) {
  if (const source::KindRule* kind = source::FindKind(type)) {
    return source::KindUnavailable(*kind);
  }
  return Error::New("unsupported_source", "This source type is not available.",
                    {{"type", std::string(type)}});
}

// Lays the request's selection over a resolved saved source. An empty or
// null selection changes nothing.
Result<source::Spec> ApplySelection(const source::Spec& saved, std::string_view selection) {
  // The string "null" counts as no selection, like blanks; " null " therefore leaves the saved
  // spec as it is.
  std::string_view trimmed = strx::TrimSpace(selection);
  if (trimmed.empty() || trimmed == "null") return saved;
  // The untrimmed selection is passed on; only the emptiness test uses the trimmed view.
  return source::ApplyResource(saved, selection);
}

// A request builder reduced to its verdict; the request itself (with its
// credentials) is dropped at once.
template <auto Build>
Status Built(const source::Spec& spec, const source::Secrets& secrets) {
  auto request = Build(spec, secrets);
  // Only the builder's verdict leaves this function, never the request.
  if (!request) return Fail(request.error());
  return Ok();
}

}  // namespace

Result<source::Parsed> SourceResolver::ResolveSavedSource(const Call& call,
                                                          const source::Spec& spec) {
  const Identity& who = call.identity();
  // Saved sources belong to a user, so a call without a signed-in identity is refused before the
  // store is asked.
  if (!who.SignedIn()) {
    return Fail(
        Error::New("source_not_allowed", "Saved sources are only available when signed in."));
  }
  // With no store set every saved id is answered as not found, the same as an unknown id.
  if (saved_ == nullptr) return Fail(Error::New("source_not_found", "Source not found."));
  // The id is trimmed and the lookup is scoped to the caller's user id, with the request's type
  // passed along.
  return saved_->Resolve(strx::TrimSpace(spec.source_id), who.user_id, spec.type);
}

Result<source::Parsed> SourceResolver::ParseSource(const Call& call, const source::Spec* spec,
                                                   bool for_import) {
  const bool signed_in = call.identity().SignedIn();
  // A non-blank source_id wins over the rest of the request, its type included; the null check
  // comes first so this never dereferences null.
  if (spec != nullptr && !strx::TrimSpace(spec->source_id).empty()) {
    MIRELO_ASSIGN_OR_RETURN(source::Parsed resolved, ResolveSavedSource(call, *spec));
    // For a connection test or listing the stored definition is returned as stored, and the
    // request's configuration is ignored.
    if (!for_import) return resolved;
    // For an import the request's configuration is the selection laid over the saved definition.
    MIRELO_ASSIGN_OR_RETURN(resolved.spec, ApplySelection(resolved.spec, spec->configuration));
    return resolved;
  }
  if (spec == nullptr) return Fail(Required());
  // Inline definitions are parsed either for an import or for a connection, with signed_in passed
  // on to the parser.
  if (for_import) return source::Parse(*spec, signed_in);
  return source::ParseConnection(*spec, signed_in, true);
}

JobOutcome SourceResolver::InspectResolved(const Call& call, const source::Spec& spec,
                                           const source::Secrets& secrets) {
  const std::string& type = spec.type;
  if (type == "url") {
    Result<std::string> url = source::ImportURL(spec);
    // JobOutcome is built as {job, error}; each error built in this function returns with a null
    // job.
    if (!url) return {nullptr, url.error()};
    return intake_.InspectURL(call, *url);
  }
  // Each handled kind below builds its request, hands it to the inspect handler and then wipes the
  // request's credential fields; the handler's outcome is returned whatever it is.
  if (type == "s3" && inspect_s3_) {
    Result<objectstore::Config> request = source::ImportS3(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = inspect_s3_(call, *request);
    source::WipeText(request->access_key);
    source::WipeText(request->secret_key);
    return out;
  }
  if (public_data_ != nullptr && type == "stac") {
    Result<importers::STACRequest> request = source::ImportSTAC(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = public_data_->InspectSTAC(call, *request);
    source::WipeText(request->password);
    return out;
  }
  if (public_data_ != nullptr && type == "ogcfeatures") {
    Result<importers::OGCFeaturesRequest> request = source::ImportOGCFeatures(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = public_data_->InspectOGCFeatures(call, *request);
    source::WipeText(request->password);
    return out;
  }
  if (public_data_ != nullptr && type == "ckan") {
    Result<importers::CKANRequest> request = source::ImportCKAN(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = public_data_->InspectCKAN(call, *request);
    source::WipeText(request->password);
    return out;
  }
  if (type == "geoserver" && inspect_geoserver_) {
    Result<importers::GeoServerRequest> request = source::ImportGeoServer(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = inspect_geoserver_(call, *request);
    source::WipeText(request->password);
    return out;
  }
  if (type == "geonode" && inspect_geonode_) {
    Result<importers::GeoNodeRequest> request = source::ImportGeoNode(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = inspect_geonode_(call, *request);
    source::WipeText(request->password);
    source::WipeText(request->token);
    return out;
  }
  if (type == "azureblob" && inspect_azure_) {
    Result<blobstore::Config> request = source::ImportAzureBlob(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = inspect_azure_(call, *request);
    source::WipeText(request->sas_token);
    source::WipeText(request->account_key);
    return out;
  }
  if (type == "http" && inspect_http_) {
    Result<importers::HTTPRequest> request = source::ImportHTTP(spec, secrets);
    if (!request) return {nullptr, request.error()};
    JobOutcome out = inspect_http_(call, *request);
    source::WipeText(request->password);
    source::WipeText(request->username);
    return out;
  }
  if (type == "featureserver" && inspect_featureserver_) {
    Result<source::FeatureServerTarget> target = source::ImportFeatureServer(spec);
    if (!target) return {nullptr, target.error()};
    // FeatureServer carries no secrets, so the target is handed straight on.
    return inspect_featureserver_(call, target->url, target->layer_id);
  }
  // The kinds whose inspect operation comes with their importer: the
  // definition is built into the importer's request as an import would
  // build it, and a refusal of the builder is the answer.
  using Builder = Status (*)(const source::Spec&, const source::Secrets&);
  // Reached when a kind's handler is unset; bigquery and snowflake also land here when db_ is
  // null. For "s3" with no S3 handler, an invalid definition returns ImportS3's error and a valid
  // one the kind's "unsupported_source" error.
  static constexpr std::pair<std::string_view, Builder> kBuilders[] = {
      {"s3", Built<source::ImportS3>},
      {"azureblob", Built<source::ImportAzureBlob>},
      {"http", Built<source::ImportHTTP>},
      {"featureserver",
       [](const source::Spec& s, const source::Secrets&) -> Status {
         // ImportFeatureServer takes no secrets, so it is wrapped in a lambda instead of Built.
         MIRELO_RETURN_IF_ERROR(source::ImportFeatureServer(s));
         return Ok();
       }},
      {"ckan", Built<source::ImportCKAN>},
      {"stac", Built<source::ImportSTAC>},
      {"ogcfeatures", Built<source::ImportOGCFeatures>},
      {"geoserver", Built<source::ImportGeoServer>},
      {"geonode", Built<source::ImportGeoNode>},
      {"bigquery", Built<source::ImportBigQuery>},
      {"snowflake", Built<source::ImportSnowflake>},
  };
  if (db_ != nullptr) {
    // InspectWith pairs each kind's request builder with its DatabaseImports inspect method.
    if (type == "postgis") return InspectWith(call, spec, secrets, &source::ImportPostGIS,
                                              &DatabaseImports::InspectPostGIS);
    if (type == "sqlserver") return InspectWith(call, spec, secrets, &source::ImportSQLServer,
                                                &DatabaseImports::InspectSQLServer);
    if (type == "mysql") return InspectWith(call, spec, secrets, &source::ImportMySQL,
                                            &DatabaseImports::InspectMySQL);
    if (type == "oracle") return InspectWith(call, spec, secrets, &source::ImportOracle,
                                             &DatabaseImports::InspectOracle);
    if (type == "bigquery") {
      Result<importers::BigQueryRequest> req = source::ImportBigQuery(spec, secrets);
      if (!req) return {nullptr, req.error()};
      JobOutcome out = db_->InspectBigQuery(call, *req);
      // The request's credentials are wiped after InspectBigQuery returns.
      source::WipeText(req->credentials);
      return out;
    }
    if (type == "snowflake") {
      Result<importers::SnowflakeRequest> req = source::ImportSnowflake(spec, secrets);
      if (!req) return {nullptr, req.error()};
      // InspectSnowflake copies the request for its importer and wipes that copy; these lines wipe
      // the original.
      JobOutcome out = db_->InspectSnowflake(call, *req);
      source::WipeText(req->password);
      source::WipeText(req->private_key);
      source::WipeText(req->passphrase);
      return out;
    }
  } else {
    // Without DatabaseImports the four server databases only get their definitions validated
    // before being answered as unavailable.
    static constexpr std::pair<std::string_view, Builder> kDatabases[] = {
        {"postgis", Built<source::ImportPostGIS>},
        {"sqlserver", Built<source::ImportSQLServer>},
        {"mysql", Built<source::ImportMySQL>},
        {"oracle", Built<source::ImportOracle>},
    };
    for (const auto& [kind, build] : kDatabases) {
      if (type != kind) continue;
      if (Status built = build(spec, secrets); !built) return {nullptr, built.error()};
      return {nullptr, Unavailable(type)};
    }
  }
  for (const auto& [kind, build] : kBuilders) {
    if (type != kind) continue;
    if (Status built = build(spec, secrets); !built) return {nullptr, built.error()};
    return {nullptr, Unavailable(type)};
  }
  // A Drive or hub handler, when set, gets the definition; Drive gets no secrets.
  if (type == "gdrive" && inspect_gdrive_) return inspect_gdrive_(call, spec);
  if (type == "hub" && inspect_hub_) return inspect_hub_(call, spec, secrets);
  // Drive and the hub import from the definition itself.
  if (type == "gdrive" || type == "hub") return {nullptr, Unavailable(type)};
  // Sync-only kinds are refused with a pointer to Sync Jobs.
  if (type == "qfieldcloud" || type == "merginmaps") {
    return {nullptr, Error::New("invalid_source",
                                "QFieldCloud and Mergin Maps are Sync Sources. Create a Sync Job "
                                "instead of inspecting them as a conversion dataset.",
                                {{"type", type}})};
  }
  // duckdb and upload included: they are never inspected from a definition.
  return {nullptr, Error::New("invalid_source", "Unknown source type.", {{"type", type}})};
}

void SourceResolver::AttachSourceID(const SharedJob& job, std::string_view source_id) {
  std::string id(strx::TrimSpace(source_id));
  // A null job (a failed inspect) or a blank id leaves nothing to record.
  if (!job || id.empty()) return;
  // The origin is changed and persisted under the job's mutex, so PersistLocked runs with it held.
  std::lock_guard l(*job->mu);
  job->origin.source_id = std::move(id);
  store_.PersistLocked(*job);
}

JobOutcome SourceResolver::InspectSaved(const Call& call, const source::Spec* spec) {
  Result<source::Parsed> parsed = ParseSource(call, spec, true);
  if (!parsed) return {nullptr, parsed.error()};
  // The credentials go with `parsed` on every way out (Secrets clears itself).
  std::string source_id(strx::TrimSpace(spec != nullptr ? spec->source_id : ""));
  if (!strx::TrimSpace(parsed->spec.source_id).empty()) {
    source_id = std::string(strx::TrimSpace(parsed->spec.source_id));
  }
  JobOutcome out = InspectResolved(call, parsed->spec, parsed->secrets);
  // Cleared before the job is stamped, so the id is attached with the credentials already cleared.
  parsed->secrets.Clear();
  AttachSourceID(out.job, source_id);
  return out;
}

Result<FeatureServerInfo> SourceResolver::DiscoverFeatureServerSpec(const Call& call,
                                                                    const source::Spec* spec) {
  Result<source::Parsed> parsed = ParseSource(call, spec, false);
  if (!parsed) return Fail(parsed.error());
  // The secrets are cleared at once, since the FeatureServer check reads only the spec.
  parsed->secrets.Clear();
  // A definition the FeatureServer builder refuses returns that error instead of the unavailable
  // one.
  MIRELO_RETURN_IF_ERROR(source::ImportFeatureServer(parsed->spec));
  // The FeatureServer client and its discovery are not built yet.
  return Fail(Unavailable("featureserver"));
}

}  // namespace mirelo::jobs
