/*
 * Implements the BigQuery adapter. OpenBigQuery validates the project and key, opens a bq client
 * and keeps the key's secrets so that errors can be passed through bq::WrapSource; the
 * OpenedClient holder closes the client on every return. Discover lists datasets or tables.
 * Materialize reads the table schema, then streams rows through CappedGeoJSON as a
 * FeatureCollection in the input directory, taking the schema's primary geography column as
 * geometry, and optionally hands the file to the GeoPackage converter. Size and feature caps abort
 * the stream, and a failed write removes the file.
 */
#include "importers/bigquery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "bq/credentials.h"
#include "bq/errors.h"
#include "bq/geometry.h"
#include "codec/codec.h"
#include "jsonx/marshal.h"
#include "security/filename.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;
using json = nlohmann::json;

// An open client and what its errors must be cleaned of; closed on every
// way out.
struct OpenedClient {
  std::unique_ptr<bq::Client> client;
  std::vector<std::string> secrets;
  ~OpenedClient() {
    if (client) (void)client->Close();  // nothing was written through it
  }
};

// Validation and key parsing come before opening, so a malformed project or key fails without a
// client. open is the injected OpenFunc, falling back to bq::DefaultOpen; the project and key are
// trimmed before use.
mirelo::Result<std::unique_ptr<OpenedClient>> OpenBigQuery(
    const bq::OpenFunc& open, const ctx::Context& c, const BigQueryRequest& req) {
  MIRELO_RETURN_IF_ERROR(bq::ValidateProject(req.project));
  MIRELO_RETURN_IF_ERROR(bq::ParseCredentials(req.credentials));
  auto out = std::make_unique<OpenedClient>();
  out->secrets = bq::CredentialsSecrets(req.credentials);
  const std::string key = strx::Trim(req.credentials);
  auto client = open ? open(c, strx::TrimSpace(req.project), key)
                     : bq::DefaultOpen(c, strx::TrimSpace(req.project), key);
  // Open failures go through WrapSource with the key's secrets, like every other BigQuery error
  // here.
  if (!client) return Fail(bq::WrapSource(client.error(), out->secrets));
  out->client = std::move(*client);
  return out;
}

// The GeoJSON file of an import, written as the rows arrive and capped in
// bytes.
class CappedGeoJSON {
 public:
  CappedGeoJSON(std::FILE* f, int64_t max_bytes) : f_(f), max_bytes_(max_bytes) {}
  ~CappedGeoJSON() {
    if (f_ != nullptr) std::fclose(f_);
  }
  Status Write(std::string_view text) {
    // A write that would cross the cap is refused whole: with a cap of 200 and 180 bytes written,
    // a 30-byte piece gives 210 > 200, and nothing of it reaches the file.
    if (written_ + static_cast<int64_t>(text.size()) > max_bytes_) {
      return Fail(Error::New("bigquery_too_large",
                             "This table exceeds the maximum import size.",
                             {{"max_bytes", max_bytes_}}));
    }
    // A short write is an internal error; written_ counts only pieces that were written in full.
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) {
      return Fail(encerr::WrapInternal());
    }
    written_ += static_cast<int64_t>(text.size());
    return Ok();
  }
  Status Finish() {
    // The closing "]}" also counts against the cap, so a body that leaves fewer than two bytes of
    // room fails here.
    MIRELO_RETURN_IF_ERROR(Write("]}"));
    // f_ is cleared so the destructor does not close the file again. A failed fclose is reported
    // because the buffered bytes it flushes may not have reached the file.
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return Fail(encerr::WrapInternal());
    return Ok();
  }

 private:
  std::FILE* f_;
  const int64_t max_bytes_;
  int64_t written_ = 0;
};

// A NULL cell stays a null geometry and an object is taken as GeoJSON already. A string is parsed
// as WKT; any other value is dumped to JSON text and then parsed as WKT.
mirelo::Result<json> GeographyGeometry(const json& cell) {
  if (cell.is_null()) return json(nullptr);
  if (cell.is_object()) return cell;
  if (cell.is_string()) return bq::WKTToGeoJSON(cell.get_ref<const std::string&>());
  return bq::WKTToGeoJSON(cell.dump());
}

// Format, display name and driver all get the given format name. size is set only when stat
// succeeds. filename is the part after the last '/', or the whole path when there is none, since
// npos + 1 wraps to 0.
std::shared_ptr<dataset::Info> ResultInfo(const std::string& path,
                                          const std::string& format) {
  auto info = std::make_shared<dataset::Info>();
  info->format = format;
  info->kind = "vector";
  info->display_name = format;
  info->gdal_driver = format;
  info->source_path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) info->size = st.st_size;
  info->filename = path.substr(path.rfind('/') + 1);
  return info;
}

}  // namespace

// Empty lists and an empty dataset are left out, so a dataset without tables serialises as just
// project and dataset. A table row carries geography only when it is true.
json BigQueryInfoToJSON(const BigQueryInfo& info) {
  json out = {{"project", info.project}};
  if (!info.datasets.empty()) out["datasets"] = info.datasets;
  if (!info.dataset.empty()) out["dataset"] = info.dataset;
  if (!info.tables.empty()) {
    json tables = json::array();
    for (const BigQueryTable& t : info.tables) {
      json row = {{"name", t.name}};
      if (!t.type.empty()) row["type"] = t.type;
      if (t.geography) row["geography"] = true;
      if (!t.geography_fields.empty()) row["geography_fields"] = t.geography_fields;
      tables.push_back(std::move(row));
    }
    out["tables"] = std::move(tables);
  }
  return out;
}

importers::Descriptor BigQuery::Descriptor() const {
  return {"bigquery", "Import from Google BigQuery",
          "Connect to BigQuery and import one table or view", true};
}

mirelo::Result<BigQueryInfo> BigQuery::Discover(const ctx::Context& c,
                                                const BigQueryRequest& req) const {
  MIRELO_ASSIGN_OR_RETURN(auto opened, OpenBigQuery(opts_.open, c, req));
  BigQueryInfo info;
  info.project = req.project;
  // The dataset is trimmed, so " out " lists the tables of out; an empty dataset after trimming
  // means a dataset listing instead. info.project keeps the request's text as given.
  const std::string dataset = strx::Trim(req.dataset);
  if (dataset.empty()) {
    auto datasets = opened->client->Datasets(c);
    if (!datasets) return Fail(bq::WrapSource(datasets.error(), opened->secrets));
    for (const bq::DatasetInfo& d : *datasets) info.datasets.push_back(d.id);
    return info;
  }
  MIRELO_RETURN_IF_ERROR(bq::ValidateDataset(dataset));
  info.dataset = dataset;
  auto tables = opened->client->Tables(c, dataset);
  if (!tables) return Fail(bq::WrapSource(tables.error(), opened->secrets));
  for (const bq::TableInfo& t : *tables) {
    info.tables.push_back(BigQueryTable{t.id, t.type, t.geography, t.geography_fields});
  }
  return info;
}

Outcome BigQuery::Materialize(const ctx::Context& c, const Request& req) const {
  const BigQueryRequest& bqr = req.bigquery;
  // All three checks are evaluated before the loop looks at any of them. The first failure, in
  // project, dataset, table order, is returned before the job directory or a client is touched.
  for (auto check : {bq::ValidateProject(bqr.project), bq::ValidateDataset(bqr.dataset),
                     bq::ValidateTable(bqr.table)}) {
    if (!check) return Outcome::Failure(check.error());
  }
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto opened = OpenBigQuery(opts_.open, c, bqr);
  if (!opened) return Outcome::Failure(opened.error());
  const std::vector<std::string>& secrets = (*opened)->secrets;
  bq::Client& client = *(*opened)->client;
  const std::string dataset = strx::Trim(bqr.dataset);
  const std::string table = strx::Trim(bqr.table);
  // The schema is read before the input directory is created, so a refusal at this point leaves
  // nothing on disk.
  auto schema = client.Schema(c, dataset, table);
  if (!schema) return Outcome::Failure(bq::WrapSource(schema.error(), secrets));

  const std::string input = req.job_dir + "/input";
  if (!storage::MkdirAll(input, 0750)) return Outcome::Failure(encerr::WrapInternal());
  // A table named upload is stored under the stem layer, e.g. layer.geojson or layer.gpkg.
  std::string stem = security::SanitizeFilename(table);
  if (stem == "upload") stem = "layer";
  const std::string geojson = input + "/" + stem + ".geojson";
  const std::string gpkg = input + "/" + stem + ".gpkg";

  // Zero or negative options fall back to the defaults of 256 MiB and 2,000,000 features.
  const int64_t max_bytes = opts_.max_bytes > 0 ? opts_.max_bytes : kBigQueryDefaultMaxBytes;
  const int64_t max_features =
      opts_.max_features > 0 ? opts_.max_features : kBigQueryDefaultMaxFeatures;
  auto write = [&]() -> Status {
    // O_TRUNC lets a rerun in the same job replace an earlier file of the same stem. If fdopen
    // fails, the descriptor is closed here because no FILE owns it yet.
    int fd = ::open(geojson.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) ::close(fd);
      return Fail(encerr::WrapInternal());
    }
    // From here on, CappedGeoJSON closes the file on every return, including the early error
    // returns below.
    CappedGeoJSON out(f, max_bytes);
    // The header declares EPSG:4326, the same CRS that is passed to the converter.
    MIRELO_RETURN_IF_ERROR(out.Write(
        R"({"type":"FeatureCollection","crs":{"type":"name","properties":)"
        R"({"name":"urn:ogc:def:crs:EPSG::4326"}},"features":[)"));
    int64_t written = 0;
    const std::string& primary = schema->primary_geom;
    MIRELO_RETURN_IF_ERROR(client.Read(c, dataset, table, [&](const json& row) -> Status {
      // This check runs before the row is built, so with max_features 2 the third row fails: rows
      // 1 and 2 pass with written at 0 and 1, and row 3 sees written at 2.
      if (written >= max_features) {
        return Fail(Error::New(
            "bigquery_too_large",
            "This table exceeds the maximum number of features that can be imported.",
            {{"max_features", max_features}}));
      }
      json feature = {{"type", "Feature"}, {"geometry", nullptr}};
      json properties = json::object();
      for (auto it = row.begin(); it != row.end(); ++it) {
        // Only the schema's primary geography column becomes the geometry. With no primary, every
        // geometry stays null, and any other geography column stays a plain property.
        if (!primary.empty() && it.key() == primary) {
          MIRELO_ASSIGN_OR_RETURN(feature["geometry"], GeographyGeometry(*it));
          continue;
        }
        // Binary cells cannot be put into JSON text, so they are stored as Base64 strings.
        if (it->is_binary()) {
          const auto& bytes = it->get_binary();
          properties[it.key()] = codec::Base64Encode(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else {
          properties[it.key()] = *it;
        }
      }
      feature["properties"] = std::move(properties);
      std::optional<std::string> text = jsonx::Marshal(feature);
      if (!text) return Fail(encerr::WrapInternal());
      // A comma goes before every feature except the first, which keeps the array valid for any
      // row count.
      if (written > 0) MIRELO_RETURN_IF_ERROR(out.Write(","));
      MIRELO_RETURN_IF_ERROR(out.Write(*text));
      ++written;
      return Ok();
    }));
    return out.Finish();
  };
  // Any failure removes the partial GeoJSON. The error, whether local or from BigQuery, goes
  // through WrapSource with the key's secrets.
  if (Status wrote = write(); !wrote) {
    std::remove(geojson.c_str());
    return Outcome::Failure(bq::WrapSource(wrote.error(), secrets));
  }

  Result r;
  r.origin.kind = "bigquery";
  // The origin maps BigQuery's levels onto generic fields: project to dataset, dataset to schema,
  // and table to both table and layer name. These fields keep the request's untrimmed text.
  r.origin.dataset = bqr.project;
  r.origin.schema = bqr.dataset;
  r.origin.table = bqr.table;
  r.origin.layer_name = bqr.table;
  if (opts_.convert) {
    // The GeoJSON is removed whether conversion succeeds or not. On failure the GeoPackage is
    // removed too; a coded error is passed on, and anything else becomes bigquery_import_failed.
    Status converted = opts_.convert(c, req.job_dir, geojson, gpkg, "EPSG:4326");
    std::remove(geojson.c_str());
    if (!converted) {
      std::remove(gpkg.c_str());
      if (encerr::As(converted.error())) return Outcome::Failure(converted.error());
      return Outcome::Failure(Error::New("bigquery_import_failed",
                                         "The BigQuery table could not be imported."));
    }
    r.info = ResultInfo(gpkg, "GPKG");
  } else {
    r.info = ResultInfo(geojson, "GeoJSON");
  }
  return Outcome::Success(std::move(r));
}

}  // namespace mirelo::importers
