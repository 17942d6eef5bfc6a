#include "destination/deliver.h"

#include <array>
#include <string_view>
#include <vector>

#include "destination/bigquery.h"
#include "destination/azureblob.h"
#include "destination/database_delivery.h"
#include "destination/duckdb_delivery.h"
#include "destination/gdrive.h"
#include "destination/geonode.h"
#include "destination/geoserver.h"
#include "destination/hub.h"
#include "destination/s3.h"
#include "destination/sanitize.h"
#include "destination/sftp.h"
#include "destination/snowflake.h"
#include "destination/webhook.h"
#include "encerr/error.h"
#include "logx/logx.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using DeliverFn = mirelo::Result<Result> (*)(const ctx::Context&, const Spec&, const Secrets&,
                                              const Input&);
using TestFn = mirelo::Result<ProbeResult> (*)(const ctx::Context&, const Spec&,
                                                const Secrets&, const Input&);

struct DeliverableKind {
  std::string_view key;
  DeliverFn deliver;
  // The sentence that replaces an error message that would still show a
  // credential after redaction.
  const char* fallback;
};

constexpr std::array<DeliverableKind, 4> kDeliverableKinds{{
    {"postgis", DeliverPostGIS, "The dataset could not be written to PostGIS."},
    {"sqlserver", DeliverSQLServer, "The dataset could not be written to SQL Server."},
    {"mysql", DeliverMySQL, "The dataset could not be written to MySQL."},
    {"oracle", DeliverOracle, "The dataset could not be written to Oracle Spatial."},
}};

struct TestableKind {
  std::string_view key;
  TestFn test;  // null: the kind's test comes with its delivery
  // null: the kind sanitizes its own errors
  const char* fallback;
};

// Every kind but download and the unknown ones can be tested.
constexpr std::array<TestableKind, 15> kTestableKinds{{
    {"s3", ProbeS3, nullptr},
    {"sftp", ProbeSFTP, nullptr},
    {"postgis", ProbePostGIS, "Could not connect to PostGIS."},
    {"sqlserver", ProbeSQLServer, "Could not connect to SQL Server."},
    {"mysql", ProbeMySQL, "Could not connect to MySQL."},
    {"oracle", ProbeOracle, "Could not connect to Oracle Spatial."},
    {"snowflake", ProbeSnowflake, nullptr},
    {"webhook", ProbeWebhook, nullptr},
    {"azureblob", ProbeAzureBlob, nullptr},
    {"bigquery", ProbeBigQuery, nullptr},
    {"duckdb", ProbeDuckDB, nullptr},
    {"gdrive", ProbeGDrive, nullptr},
    {"geonode", ProbeGeoNode, nullptr},
    {"geoserver", ProbeGeoServer, nullptr},
    {"hub", ProbeHub, nullptr},
}};

mirelo::Result<Result> DeliverTo(const ctx::Context& ctx, const Spec* spec,
                                 const Secrets& secrets, const Input& input) {
  if (spec == nullptr || strx::IsBlank(spec->type) || spec->type == "download") {
    Result r;
    r.type = "download";
    return r;
  }
  // SFTP and webhook errors leave their kinds already sanitized.
  if (spec->type == "sftp") return DeliverSFTP(ctx, *spec, secrets, input);
  if (spec->type == "webhook") return DeliverWebhook(ctx, *spec, secrets, input);
  if (spec->type == "s3") return DeliverS3(ctx, *spec, secrets, input);
  // BigQuery errors leave through the client's own redaction.
  if (spec->type == "bigquery") return DeliverBigQuery(ctx, *spec, secrets, input);
  // Snowflake errors leave the kind redacted by the client's own rules.
  if (spec->type == "snowflake") return DeliverSnowflake(ctx, *spec, secrets, input);
  if (spec->type == "azureblob") return DeliverAzureBlob(ctx, *spec, secrets, input);
  if (spec->type == "duckdb") return DeliverDuckDB(ctx, *spec, secrets, input);
  if (spec->type == "gdrive") return DeliverGDrive(ctx, *spec, secrets, input);
  // GeoServer errors are redacted by the kind, with its own fallbacks.
  if (spec->type == "geoserver") return DeliverGeoServer(ctx, *spec, secrets, input);
  if (spec->type == "geonode") return DeliverGeoNode(ctx, *spec, secrets, input);
  // Hub errors are redacted by the kind ("Could not upload to Hub.").
  if (spec->type == "hub") return DeliverHub(ctx, *spec, secrets, input);
  for (const DeliverableKind& kind : kDeliverableKinds) {
    if (spec->type != kind.key) continue;
    auto out = kind.deliver(ctx, *spec, secrets, input);
    if (!out) return Fail(SanitizeError(out.error(), kind.fallback, secrets));
    return out;
  }
  // Each further kind's delivery plugs in here with its connector; until
  // then a known kind is as unavailable as an unknown one.
  return Fail(Unavailable(spec->type));
}

}  // namespace

mirelo::Result<Result> Deliver(const ctx::Context& ctx, const Spec* spec,
                               const Secrets& secrets, const Input& input) {
  const std::string type =
      (spec == nullptr || strx::IsBlank(spec->type)) ? "download" : spec->type;
  if (input.log) input.log->Info("destination delivery started", {{"type", type}});
  auto out = DeliverTo(ctx, spec, secrets, input);
  if (!input.log) return out;
  if (!out) {
    std::vector<logx::Attr> attrs{{"type", type}};
    if (auto coded = encerr::As(out.error())) attrs.emplace_back("code", coded->code());
    input.log->Log(logx::Level::kWarn, "destination delivery failed", attrs);
    return out;
  }
  std::vector<logx::Attr> attrs{{"type", type}};
  if (!out->filename.empty()) attrs.emplace_back("filename", out->filename);
  if (type == "gdrive" && !strx::IsBlank(out->key)) attrs.emplace_back("file_id", out->key);
  input.log->Log(logx::Level::kInfo, "destination delivery succeeded", attrs);
  return out;
}

mirelo::Result<ProbeResult> Probe(const ctx::Context& ctx, const Spec* spec,
                                  const Secrets& secrets, const Input& input) {
  if (spec == nullptr || strx::IsBlank(spec->type) || spec->type == "download") {
    return Fail(encerr::Error::New("invalid_destination", "Download cannot be tested."));
  }
  for (const TestableKind& kind : kTestableKinds) {
    if (spec->type != kind.key) continue;
    if (kind.test == nullptr) break;
    auto out = kind.test(ctx, *spec, secrets, input);
    if (!out && kind.fallback != nullptr) {
      return Fail(SanitizeError(out.error(), kind.fallback, secrets));
    }
    return out;
  }
  return Fail(Unavailable(spec->type));
}

}  // namespace mirelo::destination
