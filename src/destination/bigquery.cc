#include "destination/bigquery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bq/client.h"
#include "bq/credentials.h"
#include "bq/errors.h"
#include "bq/geometry.h"
#include "bq/schema.h"
#include "codec/codec.h"
#include "destination/database_delivery.h"
#include "gdal/engine.h"
#include "gdal/inspection.h"
#include "gdal/runtime.h"
#include "jsonx/marshal.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using json = nlohmann::json;

constexpr char kNotJSON[] = "BigQuery destination configuration is not valid JSON.";
constexpr char kKeyRequired[] = "A Google service-account JSON key is required.";
constexpr size_t kStageLineCap = 16u << 20;
constexpr size_t kLoadBuffer = 64u << 10;

void WipeBQText(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// The key text of a configuration: password wins, else credentials as a
// JSON string holding the key or as the key object itself.
std::string DestCredentialJSON(const json* credentials, std::string_view password) {
  std::string p = strx::Trim(password);
  if (!p.empty()) return p;
  if (credentials == nullptr) return "";
  std::string raw = strx::Trim(credentials->dump());
  if (raw.empty() || raw == "null") return "";
  if (credentials->is_string()) return strx::Trim(credentials->get<std::string>());
  return raw;
}

std::string ConfigJSON(const BigQueryConfig& c) {
  std::string out = "{\"project\":";
  jsonx::AppendString(out, c.project);
  auto add = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    jsonx::AppendString(out, v);
  };
  add("client_email", c.client_email);
  add("dataset", c.dataset);
  add("table", c.table);
  add("write_mode", c.write_mode);
  out += "}";
  return out;
}

// Reads the text members into the configuration; a member of another
// type makes the whole configuration unreadable.
bool ReadBigQueryFields(const json& in, BigQueryConfig* c, std::string* password) {
  if (!in.is_object()) return in.is_null();
  std::pair<const char*, std::string*> fields[] = {
      {"project", &c->project}, {"client_email", &c->client_email},
      {"dataset", &c->dataset}, {"table", &c->table},
      {"write_mode", &c->write_mode}, {"password", password}};
  for (auto& [key, dst] : fields) {
    if (dst == nullptr) continue;
    const json* v = jsonx::FindFold(in, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return false;
    *dst = v->get<std::string>();
  }
  return true;
}

mirelo::Result<Parsed> NormalizeBigQuery(bool require_target, BigQueryConfig c,
                                         std::string key) {
  if (!key.empty()) {
    mirelo::Result<bq::Credentials> cred = bq::ParseCredentials(key);
    if (!cred) {
      WipeBQText(key);
      return Fail(cred.error());
    }
    if (strx::IsBlank(c.project)) c.project = cred->project_id;
    if (strx::IsBlank(c.client_email)) c.client_email = cred->client_email;
    key = cred->key_text;
    WipeBQText(cred->key_text);
  }
  c.project = strx::Trim(c.project);
  if (Status st = bq::ValidateProject(c.project); !st) {
    WipeBQText(key);
    return Fail(st.error());
  }
  c.client_email = strx::Trim(c.client_email);
  c.dataset = strx::Trim(c.dataset);
  c.table = strx::Trim(c.table);
  c.write_mode = strx::Lower(strx::TrimSpace(c.write_mode));
  if (!require_target) {
    c.dataset.clear();
    c.table.clear();
    c.write_mode.clear();
  } else {
    Status st = bq::ValidateDataset(c.dataset);
    if (st) st = bq::ValidateTable(c.table);
    if (!st) {
      WipeBQText(key);
      return Fail(st.error());
    }
    if (c.write_mode.empty()) c.write_mode = "create";
    if (c.write_mode != "create" && c.write_mode != "replace" && c.write_mode != "append") {
      WipeBQText(key);
      return Fail(InvalidDestination("BigQuery write mode must be create, replace, or append.",
                                     {{"write_mode", c.write_mode}}));
    }
  }
  Parsed out;
  out.spec.type = "bigquery";
  out.spec.configuration = ConfigJSON(c);
  out.secrets.password = std::move(key);
  return out;
}

std::string InspectedCRS(const gdal::Inspection& in) {
  if (!strx::IsBlank(in.crs)) return in.crs;
  if (!strx::IsBlank(in.epsg)) return in.epsg;
  if (!in.layers.empty() && !strx::IsBlank(in.layers.front().crs)) return in.layers.front().crs;
  return "";
}

// One stage line as a load row: the properties, then the geometry column
// (WKT or null) replacing any property of that name.
mirelo::Result<json> FeatureToBQRow(std::string_view line, const std::string& geom_column) {
  json feature = json::parse(line, nullptr, false);
  if (!feature.is_object()) {
    return Fail(Error::New("bigquery_failed", "The converted features could not be read."));
  }
  json row = json::object();
  if (auto p = feature.find("properties"); p != feature.end() && p->is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it) row[it.key()] = *it;
  }
  json geometry = nullptr;
  if (auto g = feature.find("geometry"); g != feature.end() && !g->is_null()) {
    MIRELO_ASSIGN_OR_RETURN(std::string wkt, bq::GeoJSONToWKT(*g));
    if (!wkt.empty()) geometry = std::move(wkt);
  }
  row[geom_column] = std::move(geometry);
  return row;
}

struct Staged {
  std::string load_path;
  std::string geom_column;
  std::vector<bq::Field> schema;
};

// Removes the file when the owner goes out of scope, unless released.
struct FileGuard {
  std::string path;
  ~FileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

mirelo::Result<Staged> StageBigQueryNDJSON(const ctx::Context& ctx, const gdal::Layer& layer,
                                           const Input& input, const std::string& suffix) {
  MIRELO_ASSIGN_OR_RETURN(std::string source, ContainerSource(input));
  const std::string out_dir = input.job_dir + "/output";
  if (!storage::MkdirAll(out_dir, 0750)) return Fail(encerr::WrapInternal());
  const std::string stage = out_dir + "/.bq_stage-" + suffix + ".geojsonseq";
  auto stage_ws = gdal::WorkspacePath(input.job_dir, stage);
  if (!stage_ws) return Fail(encerr::WrapInternal());
  FileGuard stage_guard{stage};
  gdal::ToolRun run = input.runtime->Ogr2Ogr(ctx, input.job_dir,
                                             {"-f", "GeoJSONSeq", *stage_ws, source});
  if (!run.ok()) {
    return Fail(Error::New("bigquery_failed", "The dataset could not be prepared for BigQuery."));
  }
  Staged out;
  out.geom_column = "geom";
  if (!strx::IsBlank(layer.geom_field) && bq::ValidateTable(layer.geom_field)) {
    out.geom_column = strx::Trim(layer.geom_field);
  }
  std::vector<bq::LoadField> fields;
  for (const gdal::Field& f : layer.fields) fields.push_back({f.name, f.type});
  MIRELO_ASSIGN_OR_RETURN(bq::LoadColumns columns, bq::LoadSchema(out.geom_column, fields));
  out.schema = std::move(columns.fields);

  const std::string load = out_dir + "/.bq_load-" + suffix + ".ndjson";
  int fd = ::open(load.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(encerr::WrapInternal());
  FileGuard load_guard{load};
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return Fail(encerr::WrapInternal());
  }
  std::vector<char> buffer(kLoadBuffer);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  auto write_rows = [&]() -> Status {
    std::ifstream in(stage, std::ios::binary);
    if (!in) return Fail(encerr::WrapInternal());
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kStageLineCap) return Fail(encerr::WrapInternal());
      std::string_view trimmed = strx::TrimSpace(line);
      // GeoJSON text sequences may start records with an RS byte.
      if (!trimmed.empty() && trimmed.front() == '\x1e') trimmed.remove_prefix(1);
      if (trimmed.empty()) continue;
      MIRELO_ASSIGN_OR_RETURN(json row, FeatureToBQRow(trimmed, out.geom_column));
      std::optional<std::string> text = jsonx::Marshal(row);
      if (!text) return Fail(encerr::WrapInternal());
      text->push_back('\n');
      if (std::fwrite(text->data(), 1, text->size(), f) != text->size()) {
        return Fail(encerr::WrapInternal());
      }
    }
    if (in.bad()) return Fail(encerr::WrapInternal());
    return Ok();
  };
  Status wrote = write_rows();
  bool closed = std::fclose(f) == 0;
  MIRELO_RETURN_IF_ERROR(wrote);
  if (!closed) return Fail(encerr::WrapInternal());
  out.load_path = load;
  load_guard.path.clear();  // the caller owns it from here
  return out;
}

// The client of one operation, closed on every way out.
struct BigQueryClientGuard {
  std::unique_ptr<bq::Client> client;
  ~BigQueryClientGuard() {
    if (client) (void)client->Close();  // the operation's outcome is already known
  }
};

}  // namespace

mirelo::Result<Parsed> ParseBigQuery(std::string_view configuration, bool require_target) {
  BigQueryConfig c;
  std::string password;
  json credentials;
  bool has_credentials = false;
  if (!strx::IsBlank(configuration)) {
    json in = json::parse(configuration, nullptr, false);
    if (in.is_discarded() || !ReadBigQueryFields(in, &c, &password)) {
      return Fail(InvalidDestination(kNotJSON));
    }
    if (const json* cr = jsonx::FindFold(in, "credentials")) {
      credentials = *cr;
      has_credentials = true;
    }
  }
  std::string key = DestCredentialJSON(has_credentials ? &credentials : nullptr, password);
  WipeBQText(password);
  return NormalizeBigQuery(require_target, std::move(c), std::move(key));
}

mirelo::Result<BigQueryConfig> DecodeBigQuery(const Spec* spec, bool require_target) {
  if (spec == nullptr) return Fail(InvalidDestination("BigQuery destination is required."));
  BigQueryConfig c;
  if (!strx::IsBlank(spec->configuration)) {
    json in = json::parse(spec->configuration, nullptr, false);
    if (in.is_discarded() || !ReadBigQueryFields(in, &c, nullptr)) {
      return Fail(InvalidDestination(kNotJSON));
    }
  }
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, NormalizeBigQuery(require_target, c, ""));
  json out = json::parse(parsed.spec.configuration);
  BigQueryConfig n;
  n.project = out.value("project", "");
  n.client_email = out.value("client_email", "");
  n.dataset = out.value("dataset", "");
  n.table = out.value("table", "");
  n.write_mode = out.value("write_mode", "");
  return n;
}

mirelo::Result<Secrets> BigQueryStoredSecrets(const Secrets& in) {
  if (strx::IsBlank(in.password)) return Fail(InvalidDestination(kKeyRequired));
  MIRELO_ASSIGN_OR_RETURN(bq::Credentials cred, bq::ParseCredentials(in.password));
  Secrets out;
  out.password = std::move(cred.key_text);
  return out;
}

mirelo::Result<Result> DeliverBigQuery(const ctx::Context& ctx, const Spec& spec,
                                       const Secrets& secrets, const Input& input) {
  MIRELO_RETURN_IF_ERROR(
      CheckDeliverable(input, "BigQuery destination is for vector datasets."));
  MIRELO_ASSIGN_OR_RETURN(BigQueryConfig c, DecodeBigQuery(&spec, true));
  std::string key = strx::Trim(secrets.password);
  struct KeyWipe {
    std::string* k;
    ~KeyWipe() { WipeBQText(*k); }
  } key_wipe{&key};
  if (key.empty()) return Fail(InvalidDestination(kKeyRequired));
  const std::vector<std::string> hide = bq::CredentialsSecrets(key);

  auto inspection = input.runtime->Inspect(ctx, input.job_dir, input.output_path, nullptr);
  if (!inspection) return Fail(bq::WrapDest(inspection.error(), hide));
  MIRELO_RETURN_IF_ERROR(bq::RequireGeographyCRS(InspectedCRS(*inspection)));
  if (inspection->layers.empty()) {
    return Fail(InvalidDestination("No vector layer was found to write to BigQuery."));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string suffix, codec::RandomHex(8));
  MIRELO_ASSIGN_OR_RETURN(Staged staged,
                          StageBigQueryNDJSON(ctx, inspection->layers.front(), input, suffix));
  FileGuard load_guard{staged.load_path};

  BigQueryClientGuard guard;
  auto opened = bq::Open(ctx, c.project, key);
  if (!opened) return Fail(bq::WrapDest(opened.error(), hide));
  guard.client = std::move(*opened);
  auto exists = guard.client->TableExists(ctx, c.dataset, c.table);
  if (!exists) return Fail(bq::WrapDest(exists.error(), hide));
  if (c.write_mode == "append" && !*exists) {
    return Fail(Error::New("bigquery_failed", "The table does not exist. Use Create or Replace.",
                           {{"table", c.table}}));
  }
  if (c.write_mode == "create" && *exists) {
    return Fail(Error::New("bigquery_failed",
                           "The BigQuery table already exists. Use Replace or Append.",
                           {{"table", c.table}}));
  }
  auto body = httpc::FileBody(staged.load_path);
  if (!body) return Fail(encerr::WrapInternal());
  bq::LoadRequest load;
  load.dataset = c.dataset;
  load.table = c.table;
  load.schema = staged.schema;
  load.write_mode = c.write_mode;
  load.body = *body;
  if (Status loaded = guard.client->Load(ctx, load); !loaded) {
    return Fail(bq::WrapDest(loaded.error(), hide));
  }
  Result r;
  r.type = "bigquery";
  r.host = c.project;
  r.dataset = c.dataset;
  r.table = c.table;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbeBigQuery(const ctx::Context& ctx, const Spec& spec,
                                          const Secrets& secrets, const Input&) {
  MIRELO_ASSIGN_OR_RETURN(BigQueryConfig c, DecodeBigQuery(&spec, false));
  std::string key = strx::Trim(secrets.password);
  struct KeyWipe {
    std::string* k;
    ~KeyWipe() { WipeBQText(*k); }
  } key_wipe{&key};
  if (key.empty()) return Fail(InvalidDestination(kKeyRequired));
  const std::vector<std::string> hide = bq::CredentialsSecrets(key);
  BigQueryClientGuard guard;
  auto opened = bq::Open(ctx, c.project, key);
  if (!opened) return Fail(bq::WrapProbe(opened.error(), hide));
  guard.client = std::move(*opened);
  if (Status ping = guard.client->Ping(ctx); !ping) {
    return Fail(bq::WrapProbe(ping.error(), hide));
  }
  ProbeResult out;
  out.type = "bigquery";
  out.message = "Connected to Google BigQuery project " + c.project + ".";
  return out;
}

}  // namespace mirelo::destination
