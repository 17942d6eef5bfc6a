/*
 * Runs one synchronisation of a Sync Job and keeps the Job's state in state.json. Run fills a
 * failed result, prepares the state directory, and sends a bidirectional request to TwoWay (Mergin
 * Maps only) and any other to OneWay. OneWay compares the provider's change token with the saved
 * one and downloads the project. It then either copies the GeoPackage fully into PostGIS or
 * applies a GeoDiff changeset between previous.gpkg and current.gpkg. TwoWay writes a db-sync
 * configuration and runs it once. Both save state only after the destination took the data;
 * Reinitialize drops the schemas and deletes the state directory.
 */
#include "sync/engine.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "destination/postgis.h"
#include "strx/ascii.h"
#include "sync/readers.h"

namespace mirelo::sync {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owner may read, write and enter; group may read and enter; others get nothing (0750).
constexpr fs::perms kDirMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// The message is the action text, then a colon, then the error code's message, all wrapped as an
// internal error.
encerr::Error FileSystemError(const std::string& what, const std::error_code& ec) {
  return encerr::WrapInternal(encerr::Error(what + ": " + ec.message()));
}

// create_directories also succeeds when the directory already exists. The mode is then applied to
// the leaf directory only, so an existing directory is reset to 0750 as well.
Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(FileSystemError("mkdir " + dir, ec));
  fs::permissions(dir, kDirMode, ec);
  return Ok();
}

// Reads in binary mode, so bytes pass through unchanged. An open failure or a bad stream becomes
// an internal error, and an empty file gives an empty string.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(encerr::WrapInternal(encerr::Error("open " + path)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(encerr::WrapInternal(encerr::Error("read " + path)));
  return buf.str();
}

// Written beside the target and renamed over it, so a download of the
// file never sees it half written.
Status WriteReplacing(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary name is always path plus .tmp. Two writers of one path would share it, which is
  // why runs of one Job must be kept apart.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(encerr::WrapInternal(encerr::Error("create " + tmp)));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // close flushes the buffer, so testing the stream after close also catches errors that surface
    // only on flush.
    out.close();
    if (!out) {
      std::error_code ec;
      // The partial temporary file is removed so no half-written file is left beside the target.
      // The write failure is what gets reported.
      fs::remove(tmp, ec);
      return Fail(encerr::WrapInternal(encerr::Error("write " + tmp)));
    }
  }
  ::chmod(tmp.c_str(), mode);
  std::error_code ec;
  // The temporary file sits in the same directory, so rename replaces the target in one step and a
  // reader sees either the old file or the new one.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail(FileSystemError("rename " + tmp, ec));
  }
  return Ok();
}

// The whole file is held in memory. The destination's parent directories are created first, and
// the copy is written through WriteReplacing with mode 0640.
Status CopyFile(const std::string& from, const std::string& to) {
  MIRELO_ASSIGN_OR_RETURN(std::string data, ReadWhole(from));
  MIRELO_RETURN_IF_ERROR(MakeDirs(fs::path(to).parent_path().string()));
  return WriteReplacing(to, data, 0640);
}

// The label is the name, else the path, else the trimmed id. Blank means white space only, so a
// name of spaces falls through to the path.
std::string ProjectLabel(const source::ProjectResource& res) {
  if (!strx::IsBlank(res.project_name)) return res.project_name;
  if (!strx::IsBlank(res.project_path)) return res.project_path;
  return strx::Trim(res.project_id);
}

// Records the request's selection in the state so state.json names what was last synced. A
// non-empty gpkg_path wins over gpkg.
void ApplyResource(State& st, const SyncRequest& req) {
  st.provider = req.provider;
  st.project_id = req.resource.project_id;
  st.project_name = req.resource.project_name;
  st.project_path = req.resource.project_path;
  st.direction = req.resource.direction;
  st.gpkg_path = req.resource.gpkg_path.empty() ? req.resource.gpkg : req.resource.gpkg_path;
}

// True for any existing entry that is not a directory. stat follows symlinks, so a link to a file
// counts.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Empty strings are left out of the JSON rather than written as "".
void PutIfSet(json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// The order is path, name, id, unlike ProjectLabel. For example, path "ana/field" with name
// "Field" gives "ana/field".
std::string MerginProjectName(const source::ProjectResource& res) {
  return FirstNonEmpty({res.project_path, res.project_name, res.project_id});
}

// Inside the quoted value, each backslash and single quote gets a backslash before it. Example:
// pw'\x becomes password='pw\'\\x'. A blank password returns conn_info unchanged.
std::string ConnInfoWithPassword(std::string_view conn_info, std::string_view password) {
  std::string out(conn_info);
  if (strx::IsBlank(password)) return out;
  out += " password='";
  for (char c : password) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// id and name are always present even when empty; the other keys appear only when set.
json ProjectToJSON(const Project& p) {
  json j{{"id", p.id}, {"name", p.name}};
  PutIfSet(j, "path", p.path);
  PutIfSet(j, "namespace", p.namespace_);
  PutIfSet(j, "version", p.version);
  PutIfSet(j, "description", p.description);
  return j;
}

// A size of 0 is omitted, the same way empty strings are.
json ProjectInfoToJSON(const ProjectInfo& info) {
  json gpkgs = json::array();
  for (const GeoPackage& g : info.geopackages) {
    json j{{"name", g.name}, {"path", g.path}};
    PutIfSet(j, "md5", g.md5);
    PutIfSet(j, "checksum", g.checksum);
    if (g.size != 0) j["size"] = g.size;
    gpkgs.push_back(std::move(j));
  }
  json j{{"project", ProjectToJSON(info.project)}, {"geopackages", std::move(gpkgs)}};
  PutIfSet(j, "change_token", info.change_token);
  return j;
}

// Keys that are missing or of the wrong JSON type keep the State defaults. A state.json that is
// not a JSON object fails as sync_failed.
Result<State> LoadState(const std::string& state_dir) {
  const std::string path = state_dir + "/state.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and then fails in
  // ReadWhole.
  if (!fs::exists(fs::symlink_status(path, ec))) return State{};
  MIRELO_ASSIGN_OR_RETURN(std::string text, ReadWhole(path));
  // With exceptions off, bad text gives a discarded value instead of throwing, which the next line
  // turns into an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(encerr::Error::New("sync_failed", "The saved synchronization state could not be read."));
  }
  State st;
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag_of = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  text_of("provider", st.provider);
  text_of("project_id", st.project_id);
  text_of("project_name", st.project_name);
  text_of("project_path", st.project_path);
  text_of("gpkg_path", st.gpkg_path);
  text_of("change_token", st.change_token);
  flag_of("initialized", st.initialized);
  text_of("direction", st.direction);
  std::string stamp;
  text_of("updated_at", stamp);
  // A missing or unparsable stamp becomes the zero time point through ParseOrZero.
  st.updated_at = timex::ParseOrZero(stamp);
  flag_of("dbsync_initialized", st.dbsync_initialized);
  return st;
}

// The state is taken by value so setting updated_at leaves the caller's copy alone. ordered_json
// keeps insertion order, so the same state always gives the same bytes. provider, initialized and
// updated_at are always written; dbsync_initialized is written only when true.
Status SaveState(const std::string& state_dir, State st, const timex::Clock& clock) {
  MIRELO_RETURN_IF_ERROR(MakeDirs(state_dir));
  st.updated_at = clock.Now();
  nlohmann::ordered_json j;
  j["provider"] = st.provider;
  if (!st.project_id.empty()) j["project_id"] = st.project_id;
  if (!st.project_name.empty()) j["project_name"] = st.project_name;
  if (!st.project_path.empty()) j["project_path"] = st.project_path;
  if (!st.gpkg_path.empty()) j["gpkg_path"] = st.gpkg_path;
  if (!st.change_token.empty()) j["change_token"] = st.change_token;
  j["initialized"] = st.initialized;
  if (!st.direction.empty()) j["direction"] = st.direction;
  j["updated_at"] = timex::Format(st.updated_at);
  if (st.dbsync_initialized) j["dbsync_initialized"] = true;
  return WriteReplacing(state_dir + "/state.json", j.dump(2), 0640);
}

// A null runtime becomes a default Runtime. clock_ is borrowed, not owned, so the clock must
// outlive the engine.
Engine::Engine(std::shared_ptr<const Runtime> runtime,
               std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers,
               std::shared_ptr<GeoDiff> geodiff, std::shared_ptr<SchemaAdmin> schema,
               std::shared_ptr<DBSync> dbsync, std::string geodiff_path, const timex::Clock* clock)
    : runtime_(runtime ? std::move(runtime) : std::make_shared<const Runtime>()),
      providers_(std::move(providers)),
      geodiff_(std::move(geodiff)),
      schema_(std::move(schema)),
      dbsync_(std::move(dbsync)),
      geodiff_path_(std::move(geodiff_path)),
      clock_(clock) {}

// Without a configured binary, the bare name geodiff is used.
std::unique_ptr<Engine> NewEngine(Runtime runtime) {
  auto rt = std::make_shared<const Runtime>(std::move(runtime));
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers{
      {"qfieldcloud", NewQFieldCloudProvider(rt)}, {"merginmaps", NewMerginProvider(rt)}};
  std::string geodiff_path = rt->geodiff_bin.empty() ? "geodiff" : rt->geodiff_bin;
  return std::make_unique<Engine>(rt, std::move(providers), NewGeoDiff(rt), NewSchemaAdmin(rt),
                                  NewDBSync(rt), std::move(geodiff_path));
}

// The key is trimmed and lowercased, so " QFieldCloud " finds "qfieldcloud". A registered null
// entry counts as unknown. The error details carry the type as given.
Result<Provider*> Engine::Lookup(std::string_view type) const {
  auto it = providers_.find(strx::Lower(strx::TrimSpace(type)));
  if (it == providers_.end() || it->second == nullptr) {
    return Fail(encerr::Error::New("invalid_source", "This source type cannot be used for Sync.",
                                   {{"type", std::string(type)}}));
  }
  return it->second.get();
}

Result<std::vector<Project>> Engine::ListProjects(const ctx::Context& ctx, std::string_view provider,
                                                  const Credentials& creds) const {
  MIRELO_ASSIGN_OR_RETURN(Provider * p, Lookup(provider));
  return p->ListProjects(ctx, creds);
}

// info_out is filled before the GeoPackage check, so a caller gets the project info together with
// the refusal.
Result<ProjectInfo> Engine::InspectProject(const ctx::Context& ctx, std::string_view provider,
                                           const Credentials& creds, const source::ProjectResource& res,
                                           ProjectInfo* info_out) const {
  MIRELO_ASSIGN_OR_RETURN(Provider * p, Lookup(provider));
  MIRELO_ASSIGN_OR_RETURN(ProjectInfo info, p->InspectProject(ctx, creds, res));
  if (info_out != nullptr) *info_out = info;
  if (info.geopackages.empty()) {
    return Fail(encerr::Error::New("invalid_source",
                                   "This project has no GeoPackage. A Sync Job requires one GeoPackage."));
  }
  return info;
}

// The name is validated before the null check, so an invalid name is reported even when schema
// administration is absent.
Status Engine::EnsureSchema(const ctx::Context& ctx, const std::string& conn_info,
                            const std::string& schema, const std::string& password) const {
  MIRELO_RETURN_IF_ERROR(destination::ValidateSchemaName(schema));
  if (schema_ == nullptr) {
    return Fail(encerr::Error::New("sync_not_configured", "Destination schema administration is unavailable."));
  }
  return schema_->CreateSchema(ctx, conn_info, schema, password);
}

// The result is reset with outcome "failed" first, so every early return leaves a failed result
// filled as far as it got. The direction comparison is case-sensitive: "Bidirectional" runs
// one-way.
Status Engine::Run(const ctx::Context& ctx, const SyncRequest& req, SyncResult& result) const {
  const bool two_way = req.resource.direction == "bidirectional";
  result = SyncResult{};
  result.outcome = "failed";
  result.provider = req.provider;
  result.project = ProjectLabel(req.resource);
  result.gpkg = FirstNonEmpty({req.resource.gpkg_path, req.resource.gpkg});
  result.direction = req.resource.direction;
  result.mode = two_way ? "two_way" : "one_way";
  // Checked before MakeDirs, so a blank directory like " " is never created.
  if (strx::IsBlank(req.state_dir)) {
    return Fail(encerr::Error::New("internal_error", "Synchronization state directory is missing."));
  }
  MIRELO_RETURN_IF_ERROR(MakeDirs(req.state_dir));
  if (!two_way) return OneWay(ctx, req, result);
  // Unlike Lookup, the provider name here is compared exactly.
  if (req.provider != "merginmaps") {
    return Fail(encerr::Error::New("invalid_parameter", "Two-way sync is only available for Mergin Maps."));
  }
  return TwoWay(ctx, req, result);
}

Status Engine::OneWay(const ctx::Context& ctx, const SyncRequest& req, SyncResult& result) const {
  result.direction = "pull";
  result.mode = "one_way";
  MIRELO_ASSIGN_OR_RETURN(Provider * provider, Lookup(req.provider));
  if (geodiff_ == nullptr) {
    return Fail(encerr::Error::New("sync_not_configured", "GeoDiff is unavailable."));
  }
  MIRELO_ASSIGN_OR_RETURN(State state, LoadState(req.state_dir));
  result.previous_token = state.change_token;
  MIRELO_ASSIGN_OR_RETURN(std::string token, provider->ChangeToken(ctx, req.credentials, req.resource));
  result.change_token = token;
  // Skips only when an earlier run finished and the tokens match. An empty saved token always
  // forces a download. state.json is left untouched on this path.
  if (state.initialized && !state.change_token.empty() && state.change_token == token) {
    result.outcome = "unchanged";
    return Ok();
  }
  const std::string dir = req.state_dir;
  MIRELO_ASSIGN_OR_RETURN(DownloadResult dl,
                          provider->Download(ctx, req.credentials, req.resource, dir + "/project"));
  // A non-blank token from the download replaces the one queried before it, and that one is saved
  // later.
  if (!strx::IsBlank(dl.change_token)) {
    token = dl.change_token;
    result.change_token = token;
  }
  const std::string current = dir + "/current.gpkg";
  const std::string previous = dir + "/previous.gpkg";
  // Copying to a fixed current.gpkg makes the baseline comparison independent of where the
  // provider put its download.
  MIRELO_RETURN_IF_ERROR(CopyFile(dl.gpkg_path, current));
  const std::string conn_info = destination::LibpqConnInfo(req.postgis);
  const std::string schema = strx::Trim(req.postgis.schema);
  bool empty = false;
  // A full copy happens when no run has finished yet or previous.gpkg is missing. The schema is
  // created before GeoDiff copies into it.
  if (!state.initialized || !IsFile(previous)) {
    MIRELO_RETURN_IF_ERROR(EnsureSchema(ctx, conn_info, schema, req.password));
    MIRELO_RETURN_IF_ERROR(geodiff_->Copy(ctx, current, conn_info, schema, req.password));
    result.outcome = "initialized";
  } else {
    const std::string changeset = dir + "/changeset.diff";
    std::error_code ec;
    // Removing the old changeset keeps a leftover file from an earlier run from being read.
    fs::remove(changeset, ec);
    MIRELO_RETURN_IF_ERROR(geodiff_->Diff(ctx, previous, current, changeset));
    MIRELO_ASSIGN_OR_RETURN(empty, geodiff_->EmptyChangeset(ctx, changeset));
    if (!empty) {
      MIRELO_RETURN_IF_ERROR(geodiff_->Apply(ctx, conn_info, schema, changeset, req.password));
    }
    // An empty changeset skips Apply but still moves the baseline and token below.
    result.outcome = empty ? "unchanged" : "synced";
  }
  // Only now has PostGIS taken the data: the baseline and the token move.
  const std::string outcome = result.outcome;
  result.outcome = "failed";
  // previous.gpkg is replaced before state.json. A failed save leaves the new baseline beside the
  // old token.
  MIRELO_RETURN_IF_ERROR(CopyFile(current, previous));
  state.initialized = true;
  state.change_token = token;
  ApplyResource(state, req);
  MIRELO_RETURN_IF_ERROR(SaveState(dir, state, *clock_));
  result.outcome = outcome;
  return Ok();
}

// Runs db-sync once against the Mergin project and two schemas: the one named in the request and
// its "_base" companion.
Status Engine::TwoWay(const ctx::Context& ctx, const SyncRequest& req, SyncResult& result) const {
  result.direction = "bidirectional";
  result.mode = "two_way";
  if (dbsync_ == nullptr) {
    return Fail(encerr::Error::New("sync_not_configured", "Mergin db-sync is unavailable."));
  }
  MIRELO_ASSIGN_OR_RETURN(State state, LoadState(req.state_dir));
  result.previous_token = state.change_token;
  const std::string work = req.state_dir + "/work";
  MIRELO_RETURN_IF_ERROR(MakeDirs(work));
  const std::string conn_info = destination::LibpqConnInfo(req.postgis);
  DBSyncConfig cfg;
  cfg.work_dir = work;
  cfg.config_path = work + "/config.yaml";
  // Initialisation is skipped only when an earlier run succeeded and the request does not force
  // it.
  cfg.skip_init = state.dbsync_initialized && !req.force_init;
  cfg.force_init = req.force_init;
  cfg.url = req.credentials.url;
  cfg.username = req.credentials.username;
  cfg.password = req.credentials.password;
  cfg.project = MerginProjectName(req.resource);
  cfg.gpkg = result.gpkg;
  cfg.conn_info = ConnInfoWithPassword(conn_info, req.password);
  cfg.modified = strx::Trim(req.postgis.schema);
  // Example: schema " field " is trimmed to "field", which gives the base "field_base".
  cfg.base = cfg.modified + "_base";
  cfg.geodiff_bin = geodiff_path_.empty() ? "geodiff" : geodiff_path_;
  // The base schema's name must stay a valid identifier too (63 bytes).
  MIRELO_RETURN_IF_ERROR(destination::ValidateSchemaName(cfg.modified));
  MIRELO_RETURN_IF_ERROR(destination::ValidateSchemaName(cfg.base));
  if (!cfg.skip_init) {
    MIRELO_RETURN_IF_ERROR(EnsureSchema(ctx, conn_info, cfg.modified, req.password));
  }
  // The status is held so the secrets below are wiped before any error return.
  Status ran = dbsync_->SingleRun(ctx, cfg);
  // The local copies of the Mergin password and of the connection string that carries the database
  // password are overwritten with NULs on success and failure alike.
  std::fill(cfg.password.begin(), cfg.password.end(), '\0');
  std::fill(cfg.conn_info.begin(), cfg.conn_info.end(), '\0');
  MIRELO_RETURN_IF_ERROR(ran);
  // Asked after the run. An unknown provider or a failed query is ignored, which leaves the old
  // saved token and an empty result token.
  if (Result<Provider*> p = Lookup(req.provider)) {
    if (Result<std::string> token = (*p)->ChangeToken(ctx, req.credentials, req.resource)) {
      result.change_token = *token;
      state.change_token = *token;
    }
  }
  // The flag is read before it is set, so the first successful run reports "initialized" and later
  // runs report "synced".
  const bool was_initialised = state.dbsync_initialized;
  state.dbsync_initialized = true;
  state.initialized = true;
  ApplyResource(state, req);
  MIRELO_RETURN_IF_ERROR(SaveState(req.state_dir, state, *clock_));
  result.outcome = was_initialised ? "synced" : "initialized";
  return Ok();
}

// The main schema is dropped first, and a failure there stops before the state directory is
// touched. For two-way Jobs the "_base" drop's result is ignored. A blank state_dir fails as
// internal only after the drops.
Status Engine::Reinitialize(const ctx::Context& ctx, const SyncRequest& req) const {
  const std::string schema = strx::Trim(req.postgis.schema);
  MIRELO_RETURN_IF_ERROR(destination::ValidateSchemaName(schema));
  if (schema_ == nullptr) {
    return Fail(encerr::Error::New("sync_not_configured", "Destination schema administration is unavailable."));
  }
  const std::string conn_info = destination::LibpqConnInfo(req.postgis);
  MIRELO_RETURN_IF_ERROR(schema_->DropSchema(ctx, conn_info, schema, req.password));
  if (req.resource.direction == "bidirectional") {
    (void)schema_->DropSchema(ctx, conn_info, schema + "_base", req.password);
  }
  if (strx::IsBlank(req.state_dir)) return Fail(encerr::WrapInternal());
  std::error_code ec;
  fs::remove_all(req.state_dir, ec);
  if (ec) return Fail(FileSystemError("remove " + req.state_dir, ec));
  return Ok();
}

}  // namespace mirelo::sync
