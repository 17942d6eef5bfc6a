// The records field sync passes between the engine, the providers and the
// tool wrappers, and the interfaces those implement.
#ifndef MIRELO_SYNC_RECORDS_H_
#define MIRELO_SYNC_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "destination/postgis.h"
#include "encerr/result.h"
#include "source/project.h"

namespace mirelo::sync {

// A provider account; a blank URL means the provider's public service.
struct Credentials {
  // Checked by the runtime's URL rule before a tool run; the QFieldCloud provider then normalises
  // it to end in one slash.
  std::string url;
  std::string username;
  // Kept out of tool arguments by the QFieldCloud provider, which also redacts it from reported
  // output.
  std::string password;
};

// The QFieldCloud parser drops records without an id, falls back to the id for name, and sets path
// to "namespace/name" only when both are known.
struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::string namespace_;
  std::string version;
  std::string description;
};

// name is the last element of path; md5 is preferred to checksum for the change token, and size is
// 0 when unknown.
struct GeoPackage {
  std::string name;
  std::string path;
  std::string md5;
  std::string checksum;
  int64_t size = 0;
};

struct ProjectInfo {
  Project project;
  std::vector<GeoPackage> geopackages;
  // Empty when no single GeoPackage could be chosen.
  std::string change_token;
};

struct DownloadResult {
  // The file found under project_dir, joined to that directory.
  std::string gpkg_path;
  std::string change_token;
  std::string project_dir;
};

// Holds both the provider password and, inside conn_info, the database password.
struct DBSyncConfig {
  std::string work_dir;
  std::string config_path;
  bool skip_init = false;
  bool force_init = false;
  std::string url;
  std::string username;
  std::string password;
  std::string project;
  std::string gpkg;
  std::string conn_info;  // holds the database password
  std::string modified;
  std::string base;
  std::string geodiff_bin;
};

// One run (or reinitialisation) of a Sync Job; the caller wipes both
// passwords when the call returns.
struct SyncRequest {
  std::string job_id;
  std::string owner_user_id;
  std::string provider;
  source::ProjectResource resource;
  Credentials credentials;
  destination::PostGISConfig postgis;
  std::string password;
  std::string state_dir;
  bool force_init = false;
};

struct SyncResult {
  std::string outcome;  // "failed", "unchanged", "initialized", "synced"
  std::string provider;
  std::string project;
  std::string gpkg;
  std::string direction;
  std::string previous_token;
  std::string change_token;
  std::string mode;  // "one_way" or "two_way"
};

nlohmann::json ProjectToJSON(const Project& p);
nlohmann::json ProjectInfoToJSON(const ProjectInfo& info);

// In the QFieldCloud provider, ChangeToken fails rather than return an empty token, and Download
// writes into dir and reports the GeoPackage it found there.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> ChangeToken(const ctx::Context& ctx, const Credentials& creds,
                                          const source::ProjectResource& res) = 0;
  virtual Result<DownloadResult> Download(const ctx::Context& ctx, const Credentials& creds,
                                          const source::ProjectResource& res,
                                          const std::string& dir) = 0;
  virtual Result<ProjectInfo> InspectProject(const ctx::Context& ctx, const Credentials& creds,
                                             const source::ProjectResource& res) = 0;
  virtual Result<std::vector<Project>> ListProjects(const ctx::Context& ctx,
                                                    const Credentials& creds) = 0;
  virtual std::string Type() const = 0;
};

// Result<bool> keeps a failed check apart from an answer of non-empty.
class GeoDiff {
 public:
  virtual ~GeoDiff() = default;
  virtual Status Apply(const ctx::Context& ctx, const std::string& conn_info, const std::string& schema,
                       const std::string& changeset, const std::string& password) = 0;
  virtual Status Copy(const ctx::Context& ctx, const std::string& gpkg, const std::string& conn_info,
                      const std::string& schema, const std::string& password) = 0;
  virtual Status Diff(const ctx::Context& ctx, const std::string& base, const std::string& modified,
                      const std::string& changeset) = 0;
  virtual Result<bool> EmptyChangeset(const ctx::Context& ctx, const std::string& changeset) = 0;
};

// Each call takes the connection string and password separately; SchemaExists reports through
// Result<bool>, so a query failure differs from a missing schema.
class SchemaAdmin {
 public:
  virtual ~SchemaAdmin() = default;
  virtual Status CreateSchema(const ctx::Context& ctx, const std::string& conn_info,
                              const std::string& schema, const std::string& password) = 0;
  virtual Status DropSchema(const ctx::Context& ctx, const std::string& conn_info,
                            const std::string& schema, const std::string& password) = 0;
  virtual Result<bool> SchemaExists(const ctx::Context& ctx, const std::string& conn_info,
                                    const std::string& schema, const std::string& password) = 0;
};

// SingleRun takes one whole DBSyncConfig, including the conn_info that holds the database
// password.
class DBSync {
 public:
  virtual ~DBSync() = default;
  virtual Status SingleRun(const ctx::Context& ctx, const DBSyncConfig& cfg) = 0;
};

}  // namespace mirelo::sync

#endif  // MIRELO_SYNC_RECORDS_H_
