// The Snowflake paths of DatabaseImports: listings, inspection and the
// connection test, through the in-process importer (no scratch directory).
#include <nlohmann/json.hpp>

#include "jobs/database_import.h"
#include "jobs/source_resolution.h"
#include "source/parse.h"
#include "source/kinds_warehouse.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

// Blanks the three credential fields of a Snowflake request; each path in this file calls it as
// soon as the importer has answered, before the result is checked, so no early return leaves them
// set.
void WipeSnowflake(importers::SnowflakeRequest& r) {
  source::WipeText(r.password);
  source::WipeText(r.private_key);
  source::WipeText(r.passphrase);
}

// A non-blank string under the key (any letter case) of the request's
// configuration.
std::optional<std::string> SnowflakeHint(const source::Spec* spec, std::string_view key) {
  if (spec == nullptr) return std::nullopt;
  nlohmann::json config;
  // A configuration that is not valid JSON, or not an object, gives no hint, and the request keeps
  // what the connection builder put there.
  if (!JSONUnmarshal(spec->configuration, &config) || !config.is_object()) return std::nullopt;
  for (auto it = config.begin(); it != config.end(); ++it) {
    // The first key equal to the wanted one ignoring case wins, so {"Database":"SALES"} answers
    // "SALES" for "database"; non-string values under a matching key are skipped.
    if (!strx::EqualFold(it.key(), key) || !it.value().is_string()) continue;
    std::string value = it.value().get<std::string>();
    // A blank match ends the search with no hint rather than looking on for another spelling of
    // the key.
    if (strx::IsBlank(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const importers::Snowflake> DatabaseImports::NewSnowflakeAdapter() const {
  importers::SnowflakeOptions o;
  o.max_features = snowflake_max_features_;
  // The convert step is set only when the frame has a runtime; without one the options leave it
  // unset.
  if (frame_.has_runtime()) {
    o.convert = frame_.GPKGConvertFunc("snowflake_import_failed",
                                       "The Snowflake table could not be imported.");
  }
  return std::make_shared<const importers::Snowflake>(std::move(o));
}

std::shared_ptr<const importers::Snowflake> DatabaseImports::SnowflakeAdapter() const {
  // The factory lambda is handed to AdapterOf under the name "snowflake"; whether and when it runs
  // is up to AdapterOf.
  return frame_.AdapterOf<importers::Snowflake>("snowflake",
                                                [this] { return NewSnowflakeAdapter(); });
}

Result<importers::SnowflakeInfo> DatabaseImports::DiscoverSnowflakeSpec(
    const Call& call, const source::Spec* spec) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, resolver_.ParseSource(call, spec, false));
  Result<importers::SnowflakeRequest> req = source::SnowflakeConnection(parsed.spec, parsed.secrets);
  if (!req) return Fail(req.error());
  // The hints are read from the caller's spec, not parsed.spec, so for a saved source the
  // request's configuration can still pick the database and schema to list.
  if (auto hint = SnowflakeHint(spec, "database")) req->database = *hint;
  if (auto hint = SnowflakeHint(spec, "schema")) req->schema = *hint;
  Result<importers::SnowflakeInfo> info = SnowflakeAdapter()->Discover(call.ctx(), *req);
  WipeSnowflake(*req);
  if (!info) {
    // The failure text is masked against the resolved secrets, with the generic listing message as
    // the fallback.
    return Fail(source::SanitizeError(info.error(), "The Snowflake databases could not be listed.",
                                      parsed.secrets));
  }
  return info;
}

JobOutcome DatabaseImports::InspectSnowflake(const Call& call,
                                             const importers::SnowflakeRequest& req) {
  // The seed origin records where the table came from; the table name doubles as the layer name.
  dataset::Origin seed;
  seed.kind = "snowflake";
  seed.dataset = req.database;
  seed.schema = req.schema;
  seed.table = req.table;
  seed.layer_name = req.table;
  auto adapter = SnowflakeAdapter();
  JobOutcome created = frame_.CreateFromAdapter(
      call,
      [&](const std::string& job_dir) {
        importers::Request r;
        r.job_dir = job_dir;
        // The request is copied into the importer's request and that copy is wiped below; the
        // caller's req stays the caller's to wipe.
        r.snowflake = req;
        importers::Outcome out = adapter->Materialize(call.ctx(), r);
        WipeSnowflake(r.snowflake);
        return out;
      },
      seed);
  // FinishInspect runs only on a created job; a failed creation comes back as it is.
  if (!created.ok()) return created;
  return frame_.FinishInspect(call, created.job);
}

Result<source::ProbeResult> DatabaseImports::ProbeSnowflake(const Call& call,
                                                           importers::SnowflakeRequest req) {
  auto info = SnowflakeAdapter()->Discover(call.ctx(), req);
  // req was taken by value, so this wipes the probe's own copy.
  WipeSnowflake(req);
  if (!info) return Fail(info.error());
  source::ProbeResult out;
  out.type = "snowflake";
  // An account such as "xy1" gives "Connected to Snowflake account xy1."; a blank one gives the
  // plain message.
  out.message = strx::IsBlank(info->account)
                    ? "Connected to Snowflake."
                    : "Connected to Snowflake account " + info->account + ".";
  return out;
}

}  // namespace mirelo::jobs
