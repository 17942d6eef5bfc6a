// Listing, importing and testing BigQuery sources: the adapter talks to
// BigQuery in process, so no scratch directory is made; the key is wiped
// from every request once the call has returned.
#include <nlohmann/json.hpp>

#include "jobs/database_import.h"
#include "jobs/source_resolution.h"
#include "source/kinds_warehouse.h"
#include "source/parse.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

// The "dataset" text of a configuration: not blank, else nothing.
std::optional<std::string> BigQueryDatasetHint(std::string_view configuration) {
  nlohmann::json config;
  // Unreadable or non-object configurations give no hint.
  if (!JSONUnmarshal(configuration, &config) || !config.is_object()) return std::nullopt;
  for (auto it = config.begin(); it != config.end(); ++it) {
    // Keys are compared with EqualFold, and keys whose value is not a string are skipped. The
    // first string match decides, and a blank value returns nothing rather than searching further.
    if (!strx::EqualFold(it.key(), "dataset") || !it.value().is_string()) continue;
    std::string value = it.value().get<std::string>();
    if (strx::IsBlank(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const importers::BigQuery> DatabaseImports::BigQueryAdapter() const {
  // The factory adds a GPKG conversion function only when the frame has a runtime; otherwise
  // opts.convert keeps its default.
  return frame_.AdapterOf<importers::BigQuery>("bigquery", [this] {
    importers::BigQueryOptions opts;
    if (frame_.has_runtime()) {
      opts.convert = frame_.GPKGConvertFunc("bigquery_import_failed",
                                            "The BigQuery table could not be imported.");
    }
    return std::make_shared<const importers::BigQuery>(std::move(opts));
  });
}

Result<importers::BigQueryInfo> DatabaseImports::DiscoverBigQuerySpec(const Call& call,
                                                                      const source::Spec* spec) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, resolver_.ParseSource(call, spec, false));
  Result<importers::BigQueryRequest> req =
      source::BigQueryConnection(parsed.spec, parsed.secrets);
  if (!req) return Fail(req.error());
  // For the dataset, the saved source's configuration comes first and is trimmed. The request's
  // own configuration then overrides it, untrimmed.
  if (auto saved = BigQueryDatasetHint(parsed.spec.configuration)) {
    req->dataset = strx::Trim(*saved);
  }
  if (spec != nullptr) {
    if (auto hint = BigQueryDatasetHint(spec->configuration)) req->dataset = *hint;
  }
  Result<importers::BigQueryInfo> info = BigQueryAdapter()->Discover(call.ctx(), *req);
  // The key is wiped before the outcome is checked, so both paths clear it. Errors are sanitized
  // against the parsed secrets, with a generic fallback message.
  source::WipeText(req->credentials);
  if (!info) {
    return Fail(source::SanitizeError(info.error(), "The BigQuery datasets could not be listed.",
                                      parsed.secrets));
  }
  return info;
}

JobOutcome DatabaseImports::InspectBigQuery(const Call& call,
                                            const importers::BigQueryRequest& req) {
  dataset::Origin seed;
  seed.kind = "bigquery";
  // BigQuery's project is stored as the origin's dataset and the BigQuery dataset as its schema;
  // the table also serves as the layer name.
  seed.dataset = req.project;
  seed.schema = req.dataset;
  seed.table = req.table;
  seed.layer_name = req.table;
  auto adapter = BigQueryAdapter();
  JobOutcome created = frame_.CreateFromAdapter(
      call,
      [&](const std::string& job_dir) {
        importers::Request r;
        r.job_dir = job_dir;
        // The lambda copies the request, and only that copy's credentials are wiped; the caller's
        // const request is left as it was.
        r.bigquery = req;
        importers::Outcome out = adapter->Materialize(call.ctx(), r);
        source::WipeText(r.bigquery.credentials);
        return out;
      },
      seed);
  if (!created.ok()) return created;
  return frame_.FinishInspect(call, created.job);
}

Result<source::ProbeResult> DatabaseImports::ProbeBigQuery(const Call& call,
                                                           importers::BigQueryRequest req) {
  // req is a by-value copy, so clearing the dataset and wiping the credentials touch only this
  // copy. Discover with no dataset acts as the connection test.
  req.dataset.clear();
  Result<importers::BigQueryInfo> info = BigQueryAdapter()->Discover(call.ctx(), req);
  source::WipeText(req.credentials);
  if (!info) return Fail(info.error());
  source::ProbeResult out;
  out.type = "bigquery";
  const std::string project = strx::Trim(req.project);
  // A project of " p1 " is trimmed and yields "Connected to Google BigQuery project p1.".
  out.message = project.empty() ? "Connected to Google BigQuery."
                                : "Connected to Google BigQuery project " + project + ".";
  return out;
}

}  // namespace mirelo::jobs
