// The field-sync engine: one synchronisation of a Sync Job (one-way through
// GeoDiff, two-way through db-sync), the project listing and inspection of
// the console, and the reinitialisation of a Job. Every outside step is a
// tool run through the Runtime; the engine itself holds no network code and
// no database connection.
//
// Built once at start and only read afterwards, so runs of different Jobs
// may proceed at once; runs of one Job share its state directory and must
// be kept apart by the caller.
#ifndef MIRELO_SYNC_ENGINE_H_
#define MIRELO_SYNC_ENGINE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/records.h"
#include "sync/runtime.h"
#include "timex/timex.h"

namespace mirelo::sync {

// The per-Job state kept as state.json.
struct State {
  std::string provider;
  std::string project_id;
  std::string project_name;
  std::string project_path;
  std::string gpkg_path;
  std::string change_token;
  bool initialized = false;
  std::string direction;
  timex::TimePoint updated_at{};
  bool dbsync_initialized = false;
};

// A missing state.json reads as the zero state.
Result<State> LoadState(const std::string& state_dir);
// Through state.json.tmp and a rename; updated_at is set from clock.
Status SaveState(const std::string& state_dir, State state, const timex::Clock& clock);

// The Mergin Maps name of a selection: its path, else name, else id.
std::string MerginProjectName(const source::ProjectResource& res);
// The db-sync connection string: conn_info with the password appended,
// backslashes and single quotes escaped.
std::string ConnInfoWithPassword(std::string_view conn_info, std::string_view password);

class Engine {
 public:
  // Any component may be null; an operation that needs it then answers
  // "sync_not_configured".
  Engine(std::shared_ptr<const Runtime> runtime,
         std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers,
         std::shared_ptr<GeoDiff> geodiff, std::shared_ptr<SchemaAdmin> schema,
         std::shared_ptr<DBSync> dbsync, std::string geodiff_path,
         const timex::Clock* clock = &timex::SystemClock());

  const Runtime& runtime() const { return *runtime_; }

  Result<std::vector<Project>> ListProjects(const ctx::Context& ctx, std::string_view provider,
                                            const Credentials& creds) const;
  // A project without a GeoPackage comes back with its info and the
  // refusal both.
  Result<ProjectInfo> InspectProject(const ctx::Context& ctx, std::string_view provider,
                                     const Credentials& creds, const source::ProjectResource& res,
                                     ProjectInfo* info_out = nullptr) const;
  // The result is filled as far as the run got, also on failure.
  Status Run(const ctx::Context& ctx, const SyncRequest& req, SyncResult& result) const;
  Status Reinitialize(const ctx::Context& ctx, const SyncRequest& req) const;

 private:
  Result<Provider*> Lookup(std::string_view type) const;
  Status EnsureSchema(const ctx::Context& ctx, const std::string& conn_info,
                      const std::string& schema, const std::string& password) const;
  Status OneWay(const ctx::Context& ctx, const SyncRequest& req, SyncResult& result) const;
  Status TwoWay(const ctx::Context& ctx, const SyncRequest& req, SyncResult& result) const;

  std::shared_ptr<const Runtime> runtime_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
  std::shared_ptr<GeoDiff> geodiff_;
  std::shared_ptr<SchemaAdmin> schema_;
  std::shared_ptr<DBSync> dbsync_;
  std::string geodiff_path_;
  const timex::Clock* clock_;
};

// The engine over one runtime, with both providers, GeoDiff, the schema
// administration and db-sync.
std::unique_ptr<Engine> NewEngine(Runtime runtime);

// The implementations NewEngine registers, for tests that drive them
// through a runtime whose exec hook is set.
std::shared_ptr<Provider> NewQFieldCloudProvider(std::shared_ptr<const Runtime> rt);
std::shared_ptr<Provider> NewMerginProvider(std::shared_ptr<const Runtime> rt);
std::shared_ptr<GeoDiff> NewGeoDiff(std::shared_ptr<const Runtime> rt);
std::shared_ptr<SchemaAdmin> NewSchemaAdmin(std::shared_ptr<const Runtime> rt);
std::shared_ptr<DBSync> NewDBSync(std::shared_ptr<const Runtime> rt);

// The db-sync configuration file's text.
std::string DBSyncYAML(const DBSyncConfig& cfg);
// PGPASSWORD for a password that is not blank, else nothing.
std::vector<std::string> SchemaPasswordEnv(std::string_view password);
// True when GeoDiff's summary says the changeset changes nothing.
bool EmptySummary(std::string_view text);

}  // namespace mirelo::sync

#endif  // MIRELO_SYNC_ENGINE_H_
