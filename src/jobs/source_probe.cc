/*
 * Answers whether a source can be reached, for a resolved definition, without making a job.
 * TestSource parses the definition through the resolver and hands its spec and secrets to
 * ProbeSource. It then masks any failure against those secrets and clears them either way.
 * ProbeSource dispatches on the type string: the project kinds are checked locally, and most
 * others build their kind's request, call an adapter or client once, wipe the credentials the
 * request carries and turn the answer into a short message. Database kinds go to DatabaseImports
 * and public-data kinds to PublicDataImports when those are set; otherwise the pending table
 * answers with the builder's error or the kind's "unsupported_source" error.
 */
#include "jobs/source_probe.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "dataset/origin.h"
#include "geoserverclient/client.h"
#include "jobs/database_import.h"
#include "jobs/public_data.h"
#include "jobs/publishing_import.h"
#include "jobs/web_import.h"
#include "source/hub.h"
#include "source/kinds.h"
#include "source/kinds_database.h"
#include "source/kinds_storage.h"
#include "source/kinds_warehouse.h"
#include "source/parse.h"
#include "source/project.h"
#include "source/public_data.h"
#include "source/publishing.h"
#include "source/url_http.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// Empties whatever credential fields a connection record has.
template <class R>
void WipeCredentials(R& r) {
  // Each line compiles only for record types that have that member, so a record without a token,
  // say, simply skips that wipe.
  if constexpr (requires { r.password; }) source::WipeText(r.password);
  if constexpr (requires { r.token; }) source::WipeText(r.token);
  if constexpr (requires { r.private_key; }) source::WipeText(r.private_key);
  if constexpr (requires { r.passphrase; }) source::WipeText(r.passphrase);
  if constexpr (requires { r.credentials; }) source::WipeText(r.credentials);
  if constexpr (requires { r.access_key; }) source::WipeText(r.access_key);
  if constexpr (requires { r.secret_key; }) source::WipeText(r.secret_key);
}

Error Unsupported(std::string_view type) {
  // A kind the registry knows gets its own unavailable error; any other type string gets the
  // generic one with the type in its details.
  if (const source::KindRule* kind = source::FindKind(type)) return source::KindUnavailable(*kind);
  return Error::New("unsupported_source", "This source type is not available.",
                    {{"type", std::string(type)}});
}

// The kinds whose client is not part of this build yet: the connection
// record is still built (so a definition it refuses is answered as such)
// and dropped with its credentials at once.
template <auto Build>
Status BuiltThenUnsupported(const source::Spec& spec, const source::Secrets& secrets) {
  // Build is a connection builder such as source::PostGISConnection, so an invalid definition is
  // reported as invalid before the kind is reported unavailable.
  auto record = Build(spec, secrets);
  if (!record) return Fail(record.error());
  WipeCredentials(*record);
  // The returned Status always fails, which lets ProbeSource take .error() from it without a
  // check.
  return Fail(Unsupported(spec.type));
}

}  // namespace

std::shared_ptr<const importers::URL> SourceProbes::URLProbe() const {
  auto registered = intake_.importers().Get("url");
  // With nothing registered under "url", the probe is answered by an adapter built with disable
  // set.
  if (!registered) {
    importers::URLOptions off;
    off.disable = true;
    return std::make_shared<importers::URL>(off);
  }
  // A registered importer of some other type is not used; an adapter is then built from
  // url_options_.
  if (auto url = std::dynamic_pointer_cast<const importers::URL>(registered)) return url;
  return std::make_shared<importers::URL>(URLOptionsOf(url_options_));
}

Result<source::ProbeResult> SourceProbes::ProbeSource(const Call& call, const source::Spec& spec,
                                                      const source::Secrets& secrets) {
  const std::string& type = spec.type;
  if (type == "url") {
    // ImportURL both validates the definition and extracts the address; a bad definition returns
    // its error before anything is fetched.
    MIRELO_ASSIGN_OR_RETURN(std::string url, source::ImportURL(spec));
    MIRELO_RETURN_IF_ERROR(URLProbe()->Probe(call.ctx(), url));
    // Only the redacted form reaches the message; in the tests a probed
    // ".../bytes?n=10&token=abc#frag" is reported as ".../bytes".
    std::string safe = dataset::RedactURL(url);
    // A URL that redacts to blanks is named "the URL", so the message is never "Reached ."
    if (strx::TrimSpace(safe).empty()) safe = "the URL";
    source::ProbeResult out;
    out.type = "url";
    out.message = "Reached " + safe + ".";
    return out;
  }
  if (type == "qfieldcloud" || type == "merginmaps") {
    MIRELO_ASSIGN_OR_RETURN(source::ProjectSourceConfig project, source::ProjectConnection(spec));
    // Project kinds make no outside call: the check is a valid connection plus a password that is
    // not only whitespace.
    if (strx::TrimSpace(secrets.password).empty()) {
      return Fail(Error::New("invalid_source", "A password is required."));
    }
    const char* service = type == "merginmaps" ? "Mergin Maps" : "QFieldCloud";
    source::ProbeResult out;
    out.type = type;
    out.message = std::string("Ready to connect to ") + service + " at " + project.url + ".";
    return out;
  }
  if (type == "hub") {
    MIRELO_ASSIGN_OR_RETURN(std::string base_url, source::HubConnection(spec));
    (void)base_url;
    // The token check comes before the hub-probe check, so a blank token is answered even when no
    // hub probe is set.
    if (strx::TrimSpace(secrets.password).empty()) {
      return Fail(Error::New("invalid_source", "A personal access token is required."));
    }
    if (!hub_probe_) return Fail(Unsupported(type));
    return hub_probe_(call, spec, secrets);
  }
  if (type == "geoserver") {
    MIRELO_ASSIGN_OR_RETURN(importers::GeoServerRequest req,
                            source::GeoServerConnection(spec, secrets));
    // The client gets its own copy of the password, so both the client's and the request's copies
    // are wiped below.
    geoserverclient::Client client;
    client.base_url = req.url;
    client.username = req.username;
    client.password = req.password;
    Result<std::string> version = client.TestConnection(call.ctx());
    // Both wipes run before the result is looked at, so the failure return below leaves no copy
    // set.
    source::WipeText(client.password);
    WipeCredentials(req);
    if (!version) return Fail(version.error());
    source::ProbeResult out;
    out.type = "geoserver";
    // The version is trimmed; an empty answer gives the plain "Connected to GeoServer."
    std::string v = strx::Trim(*version);
    out.message = v.empty() ? "Connected to GeoServer." : "Connected to GeoServer " + v + ".";
    return out;
  }
  if (type == "geonode") {
    MIRELO_ASSIGN_OR_RETURN(importers::GeoNodeRequest req, source::GeoNodeConnection(spec, secrets));
    // The client built by the GeoNode adapter holds a password and token of its own, hence four
    // wipes.
    geonodeclient::Client client = GeoNodeAdapter(frame_)->Client(req);
    auto found = client.Authenticate(call.ctx());
    source::WipeText(client.password);
    source::WipeText(client.token);
    source::WipeText(req.password);
    source::WipeText(req.token);
    if (!found) return Fail(found.error());
    source::ProbeResult out;
    out.type = "geonode";
    // found->first carries the authenticated user; a blank username gives the plain message.
    const std::string user = strx::Trim(found->first.username);
    out.message = user.empty() ? "Connected to GeoNode." : "Connected to GeoNode as " + user + ".";
    return out;
  }
  if (type == "featureserver") {
    // FeatureServer definitions carry no secrets, so nothing is wiped on this path.
    MIRELO_ASSIGN_OR_RETURN(source::FeatureServerTarget target, source::ImportFeatureServer(spec));
    MIRELO_ASSIGN_OR_RETURN(importers::FSServiceInfo info,
                            FeatureServerAdapter(frame_)->Discover(call.ctx(), target.url));
    source::ProbeResult out;
    out.type = type;
    out.message = "Reached the FeatureServer.";
    // The message narrows in steps: the default, then the service name when it has one, then the
    // layer name. With layer_id 3 and a layer 3 named "Parcels" the answer is "Reached layer
    // Parcels."; an unnamed or absent layer keeps the service message.
    if (!strx::IsBlank(info.name)) out.message = "Reached " + info.name + ".";
    if (target.layer_id) {
      for (const auto& layer : info.layers) {
        if (layer.id == *target.layer_id && !strx::IsBlank(layer.name)) {
          out.message = "Reached layer " + layer.name + ".";
          break;
        }
      }
    }
    return out;
  }
  if (type == "http") {
    MIRELO_ASSIGN_OR_RETURN(importers::HTTPRequest req, source::ImportHTTP(spec, secrets));
    auto probe = HTTPAdapter(frame_)->Probe(call.ctx(), req);
    source::WipeText(req.password);
    // The username is wiped along with the password for this kind.
    source::WipeText(req.username);
    if (!probe) return Fail(probe.error());
    source::ProbeResult out;
    out.type = type;
    // HTTPProbeMessage takes a pointer to the probe answer; status, content type, size and
    // filename are copied beside the message.
    out.message = importers::HTTPProbeMessage(&*probe);
    out.status_code = probe->status_code;
    out.content_type = probe->content_type;
    out.size = probe->size;
    out.filename = probe->filename;
    return out;
  }
  if (type == "s3") {
    MIRELO_ASSIGN_OR_RETURN(objectstore::Config config, source::S3Connection(spec, secrets));
    // The S3 adapter is looked up by name, with a factory built from the same url_options_ as the
    // URL adapter.
    auto adapter = frame_.AdapterOf<importers::S3>("s3", [this] {
      return std::make_shared<const importers::S3>(S3OptionsOf(url_options_));
    });
    Status reached = adapter->Client().HeadBucket(call.ctx(), config);
    // The keys are wiped before the Status is checked, so MIRELO_RETURN_IF_ERROR below returns
    // with them already blank.
    source::WipeText(config.access_key);
    source::WipeText(config.secret_key);
    MIRELO_RETURN_IF_ERROR(reached);
    source::ProbeResult out;
    out.type = "s3";
    out.message = "Reached bucket " + config.bucket + ".";
    return out;
  }
  if (type == "azureblob") {
    MIRELO_ASSIGN_OR_RETURN(blobstore::Config config, source::AzureBlobConnection(spec, secrets));
    auto adapter = frame_.AdapterOf<importers::AzureBlob>("azureblob", [this] {
      return std::make_shared<const importers::AzureBlob>(AzureBlobOptionsOf(url_options_));
    });
    Result<blobstore::ProbeResult> reached = adapter->Client().Probe(call.ctx(), config);
    source::WipeText(config.sas_token);
    source::WipeText(config.account_key);
    if (!reached) return Fail(reached.error());
    source::ProbeResult out;
    out.type = "azureblob";
    // The storage client's own message is used whenever it is not blank.
    out.message = strx::TrimSpace(reached->message).empty() ? "Connected to Azure Blob Storage."
                                                             : reached->message;
    return out;
  }
  if (type == "gdrive") {
    // Drive is handed only the call and spec; no secrets go to its check.
    if (!gdrive_probe_) return Fail(Unsupported(type));
    return gdrive_probe_(call, spec);
  }
  // The public-data kinds are checked only when PublicDataImports is set; otherwise these types
  // fall through to the pending table.
  if (public_data_ != nullptr && type == "stac") {
    MIRELO_ASSIGN_OR_RETURN(importers::STACRequest req, source::STACConnection(spec, secrets));
    auto info = public_data_->STACAdapter()->Discover(call.ctx(), req);
    source::WipeText(req.password);
    if (!info) return Fail(info.error());
    std::string title = strx::Trim(info->catalog.title);
    source::ProbeResult out;
    out.type = "stac";
    out.message = title.empty() ? "Connected to the STAC API." : "Connected to " + title + ".";
    return out;
  }
  if (public_data_ != nullptr && type == "ogcfeatures") {
    MIRELO_ASSIGN_OR_RETURN(importers::OGCFeaturesRequest req,
                            source::OGCFeaturesConnection(spec, secrets));
    auto info = public_data_->OGCFeaturesAdapter()->Discover(call.ctx(), req);
    source::WipeText(req.password);
    if (!info) return Fail(info.error());
    std::string title = strx::Trim(info->service.title);
    source::ProbeResult out;
    out.type = "ogcfeatures";
    out.message =
        title.empty() ? "Connected to the OGC service." : "Connected to " + title + ".";
    return out;
  }
  if (public_data_ != nullptr && type == "ckan") {
    MIRELO_ASSIGN_OR_RETURN(importers::CKANRequest req, source::CKANConnection(spec, secrets));
    auto portal = public_data_->CKANAdapter()->Discover(call.ctx(), req);
    source::WipeText(req.password);
    if (!portal) return Fail(portal.error());
    std::string title = strx::Trim(portal->title);
    source::ProbeResult out;
    out.type = "ckan";
    out.message = title.empty() ? "Connected to the CKAN portal." : "Connected to " + title + ".";
    return out;
  }
  // With DatabaseImports set, each database kind builds its request and moves it into that kind's
  // probe, so this function keeps no copy to wipe; without it these types reach the pending table.
  if (db_ != nullptr) {
    if (type == "postgis") {
      MIRELO_ASSIGN_OR_RETURN(importers::PostGISRequest req, source::PostGISConnection(spec, secrets));
      return db_->ProbePostGIS(call, std::move(req));
    }
    if (type == "sqlserver") {
      MIRELO_ASSIGN_OR_RETURN(importers::SQLServerRequest req,
                              source::SQLServerConnection(spec, secrets));
      return db_->ProbeSQLServer(call, std::move(req));
    }
    if (type == "mysql") {
      MIRELO_ASSIGN_OR_RETURN(importers::MySQLRequest req, source::MySQLConnection(spec, secrets));
      return db_->ProbeMySQL(call, std::move(req));
    }
    if (type == "oracle") {
      MIRELO_ASSIGN_OR_RETURN(importers::OracleRequest req, source::OracleConnection(spec, secrets));
      return db_->ProbeOracle(call, std::move(req));
    }
    if (type == "bigquery") {
      MIRELO_ASSIGN_OR_RETURN(importers::BigQueryRequest req,
                              source::BigQueryConnection(spec, secrets));
      return db_->ProbeBigQuery(call, std::move(req));
    }
    if (type == "snowflake") {
      MIRELO_ASSIGN_OR_RETURN(importers::SnowflakeRequest req,
                              source::SnowflakeConnection(spec, secrets));
      return db_->ProbeSnowflake(call, std::move(req));
    }
  }
  using Branch = Status (*)(const source::Spec&, const source::Secrets&);
  // Reached only by a listed kind whose handler above is unset (public_data_ or db_ null) or by a
  // type no branch matched; each entry yields the builder's error or the kind's unavailable error.
  static constexpr std::pair<std::string_view, Branch> kPending[] = {
      {"ckan", BuiltThenUnsupported<source::CKANConnection>},
      {"stac", BuiltThenUnsupported<source::STACConnection>},
      {"ogcfeatures", BuiltThenUnsupported<source::OGCFeaturesConnection>},
      {"postgis", BuiltThenUnsupported<source::PostGISConnection>},
      {"sqlserver", BuiltThenUnsupported<source::SQLServerConnection>},
      {"mysql", BuiltThenUnsupported<source::MySQLConnection>},
      {"oracle", BuiltThenUnsupported<source::OracleConnection>},
      {"bigquery", BuiltThenUnsupported<source::BigQueryConnection>},
      {"snowflake", BuiltThenUnsupported<source::SnowflakeConnection>},
  };
  for (const auto& [kind, branch] : kPending) {
    if (type == kind) return Fail(branch(spec, secrets).error());
  }
  // duckdb and upload included: a file is tested by importing it.
  return Fail(Error::New("invalid_source", "This source type cannot be tested.", {{"type", type}}));
}

Result<source::ProbeResult> SourceProbes::TestSource(const Call& call, const source::Spec* spec) {
  // Resolution errors leave through this macro unmasked, as documented for TestSource.
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, resolver_.ParseSource(call, spec, false));
  Result<source::ProbeResult> probed = ProbeSource(call, parsed.spec, parsed.secrets);
  if (!probed) {
    // The error is masked before the secrets are cleared, since masking needs their values; the
    // tests show a password "private" replaced by "***".
    Error shown =
        source::SanitizeError(probed.error(), "The source could not be reached.", parsed.secrets);
    parsed.secrets.Clear();
    return Fail(std::move(shown));
  }
  parsed.secrets.Clear();
  return probed;
}

}  // namespace mirelo::jobs
