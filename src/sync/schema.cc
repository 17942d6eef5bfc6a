// PostGIS schema administration through short psycopg2 scripts, and one
// db-sync cycle of a two-way Mergin Maps Job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "destination/postgis.h"
#include "encerr/quote.h"
#include "pgconn/pgconn.h"
#include "source/project.h"
#include "strx/ascii.h"
#include "sync/engine.h"

namespace mirelo::sync {

namespace {

// The create and drop scripts refuse a schema that holds an extension:
// dropping "public" with CASCADE would take PostGIS, and with it the
// geometry columns of every schema in the database.
constexpr char kCreateSchemaScript[] = R"PY(import os, sys
import psycopg2
from psycopg2 import sql
schema = os.environ.get("MIRELO_SCHEMA", "")
conn_info = os.environ.get("MIRELO_PG_CONN", "")
if not schema or not conn_info:
    sys.exit(2)
conn = psycopg2.connect(conn_info)
conn.autocommit = True
with conn.cursor() as cur:
    cur.execute(sql.SQL("CREATE SCHEMA IF NOT EXISTS {}").format(sql.Identifier(schema)))
conn.close()
)PY";

// Exits 2 when either environment value is empty. When the schema holds an extension it writes
// their names to stderr and exits 3, so ToolError's detail carries that line. IF EXISTS makes
// dropping an absent schema succeed.
constexpr char kDropSchemaScript[] = R"PY(import os, sys
import psycopg2
from psycopg2 import sql
schema = os.environ.get("MIRELO_SCHEMA", "")
conn_info = os.environ.get("MIRELO_PG_CONN", "")
if not schema or not conn_info:
    sys.exit(2)
conn = psycopg2.connect(conn_info)
conn.autocommit = True
with conn.cursor() as cur:
    cur.execute("SELECT e.extname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
                "WHERE n.nspname = %s", (schema,))
    held = [r[0] for r in cur.fetchall()]
    if held:
        sys.stderr.write("schema %s holds the extension(s) %s and is not dropped\n" % (schema, ", ".join(held)))
        sys.exit(3)
    cur.execute(sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(sql.Identifier(schema)))
conn.close()
)PY";

// Prints "1" or "0" on stdout, and SchemaExists reads that output.
constexpr char kSchemaExistsScript[] = R"PY(import os
import psycopg2
schema = os.environ.get("MIRELO_SCHEMA", "")
conn = psycopg2.connect(os.environ.get("MIRELO_PG_CONN", ""))
with conn.cursor() as cur:
    cur.execute("SELECT 1 FROM information_schema.schemata WHERE schema_name = %s", (schema,))
    print(1 if cur.fetchone() else 0)
conn.close()
)PY";

// Runs each psycopg2 script with the Mergin Maps Python interpreter through the shared runtime.
// The schema name, connection string and password travel in the child's environment, never on its
// command line.
class PsycopgSchemaAdmin : public SchemaAdmin {
 public:
  explicit PsycopgSchemaAdmin(std::shared_ptr<const Runtime> rt) : rt_(std::move(rt)) {}

  Status CreateSchema(const ctx::Context& ctx, const std::string& conn_info, const std::string& schema,
                      const std::string& password) override {
    // The name is checked before any process starts, so a bad name fails as invalid_destination
    // and no run is recorded.
    MIRELO_RETURN_IF_ERROR(destination::ValidateSchemaName(schema));
    ToolRun run = Script(ctx, kCreateSchemaScript, conn_info, schema, password);
    if (run.ok()) return Ok();
    // The password is passed as the secret, so it is masked in the error's detail.
    encerr::Error err = ToolError(run, password, "Cannot create schema " + encerr::Quote(schema) + ".");
    // Only uncoded tool failures are searched for privilege phrases. A timeout or a missing
    // interpreter keeps its own code.
    if (err.coded() && err.code() == "sync_failed") {
      // The text is lower-cased so a driver message such as "MUST BE OWNER" still matches "must be
      // owner". The error message is searched along with both streams.
      const std::string text =
          strx::Lower(run.result.stderr_text + "\n" + run.result.stdout_text + "\n" + err.message());
      for (std::string_view needle : {"permission denied", "must be owner", "insufficient privilege"}) {
        if (text.find(needle) != std::string::npos) {
          // A privilege refusal gets its own error, which keeps the already-masked details of the
          // run.
          return Fail(pgconn::CreateSchemaDenied(schema, err.details()));
        }
      }
    }
    return Fail(err);
  }

  Status DropSchema(const ctx::Context& ctx, const std::string& conn_info, const std::string& schema,
                    const std::string& password) override {
    // A schema that holds an extension makes the script exit 3, which surfaces here as sync_failed
    // with that stderr line as detail.
    ToolRun run = Script(ctx, kDropSchemaScript, conn_info, schema, password);
    if (!run.ok()) return Fail(ToolError(run, password, "The PostGIS schema could not be dropped."));
    return Ok();
  }

  Result<bool> SchemaExists(const ctx::Context& ctx, const std::string& conn_info, const std::string& schema,
                            const std::string& password) override {
    ToolRun run = Script(ctx, kSchemaExistsScript, conn_info, schema, password);
    if (!run.ok()) return Fail(ToolError(run, password, "The PostGIS schema could not be inspected."));
    // Only trimmed stdout equal to "1" means true. Any other output, for example "yes", gives
    // false rather than an error.
    return strx::TrimSpace(run.result.stdout_text) == "1";
  }

 private:
  // Environment order is PGPASSWORD (only when a password is given), then MIRELO_SCHEMA, then
  // MIRELO_PG_CONN. The tests compare this order exactly.
  ToolRun Script(const ctx::Context& ctx, const char* script, const std::string& conn_info,
                 const std::string& schema, const std::string& password) {
    std::vector<std::string> env = SchemaPasswordEnv(password);
    env.push_back("MIRELO_SCHEMA=" + schema);
    env.push_back("MIRELO_PG_CONN=" + conn_info);
    // An empty directory means the server's own working directory, and the script text is passed
    // inline with -c.
    return rt_->Run(ctx, "", rt_->MerginPython(), rt_->RunTimeout(), {"-c", script}, env);
  }

  std::shared_ptr<const Runtime> rt_;
};

// Performs one db-sync cycle. It writes a YAML file holding the credentials, starts the daemon
// once with --single-run and deletes the file afterwards.
class DBSyncDaemon : public DBSync {
 public:
  explicit DBSyncDaemon(std::shared_ptr<const Runtime> rt) : rt_(std::move(rt)) {}

  Status SingleRun(const ctx::Context& ctx, const DBSyncConfig& in) override {
    // A blank path is refused first, so nothing is created or written.
    if (strx::IsBlank(in.config_path)) {
      return Fail(encerr::Error::New("internal_error", "db-sync configuration path is missing."));
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path parent = fs::path(in.config_path).parent_path();
    // A bare file name has an empty parent, so no directory is created for it.
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) return Fail(encerr::WrapInternal(encerr::Error("mkdir: " + ec.message())));
    // The copy fills in the runtime's GeoDiff only for the file's text and leaves the caller's
    // config unchanged.
    DBSyncConfig cfg = in;
    if (strx::IsBlank(cfg.geodiff_bin)) cfg.geodiff_bin = rt_->GeoDiff();
    // A write failure returns before any run, and WriteConfig has already removed a partial file.
    MIRELO_RETURN_IF_ERROR(WriteConfig(in.config_path, DBSyncYAML(cfg)));
    std::vector<std::string> args{rt_->MerginDBSync(), in.config_path, "--single-run"};
    // When both flags are set, --force-init wins and --skip-init is not passed.
    if (in.force_init) {
      args.push_back("--force-init");
    } else if (in.skip_init) {
      args.push_back("--skip-init");
    }
    // The URL is checked after the file is written, but a refusal still reaches the removal below
    // before it is returned.
    Result<void> check = rt_->CheckServiceURL(ctx, in.url);
    ToolRun run;
    // When the check refuses, no tool starts and run stays default-constructed.
    if (check) {
      // The daemon runs in the job's work directory and also receives the Mergin Maps credentials
      // through its environment.
      run = rt_->Run(ctx, in.work_dir, rt_->MerginPython(), rt_->RunTimeout(), args,
                     {"MERGIN_URL=" + in.url, "MERGIN_USERNAME=" + in.username,
                      "MERGIN_PASSWORD=" + in.password});
    }
    // The file holds both passwords: it goes whatever the outcome.
    fs::remove(in.config_path, ec);
    // Returned only after the file is gone. A URL refusal takes precedence over any run outcome.
    if (!check) return check;
    // The Mergin Maps password is masked in the detail.
    if (!run.ok()) return Fail(ToolError(run, in.password, "Mergin Maps two-way sync failed."));
    return Ok();
  }

 private:
  static Status WriteConfig(const std::string& path, const std::string& text) {
    // O_NOFOLLOW makes the open fail when the path is a symbolic link. Mode 0600 applies only when
    // the file is created, so an existing file reused through O_TRUNC gets its mode from the
    // fchmod that follows.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(encerr::WrapInternal(encerr::Error("create " + path)));
    ::fchmod(fd, 0600);
    // Loops until every byte is written, because write may write only part of the text. On an
    // error the partial file is unlinked so no credentials are left behind.
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return Fail(encerr::WrapInternal(encerr::Error("write " + path)));
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return Ok();
  }

  std::shared_ptr<const Runtime> rt_;
};

}  // namespace

// A blank password adds no entry, so a script receives no PGPASSWORD from this list.
std::vector<std::string> SchemaPasswordEnv(std::string_view password) {
  if (strx::IsBlank(password)) return {};
  return {"PGPASSWORD=" + std::string(password)};
}

// The URL is trimmed, replaced by the default when blank, and stripped of every trailing slash, so
// "x///" becomes "x". Values are quoted with Quote, which escapes quotes, backslashes and
// newlines, as the golden test shows.
std::string DBSyncYAML(const DBSyncConfig& c) {
  std::string url = strx::Trim(c.url);
  if (url.empty()) url = std::string(source::kMerginMapsDefaultURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A blank GeoDiff setting is written as the bare name "geodiff".
  const std::string geodiff = strx::IsBlank(c.geodiff_bin) ? "geodiff" : strx::Trim(c.geodiff_bin);
  std::string y;
  y += "geodiff_exe: " + encerr::Quote(geodiff) + "\n";
  y += "mergin:\n";
  y += "  url: " + encerr::Quote(url) + "\n";
  y += "  username: " + encerr::Quote(c.username) + "\n";
  y += "  password: " + encerr::Quote(c.password) + "\n";
  y += "init_from: gpkg\n";
  y += "connections:\n";
  y += "  - driver: postgres\n";
  y += "    conn_info: " + encerr::Quote(c.conn_info) + "\n";
  y += "    modified: " + c.modified + "\n";
  y += "    base: " + c.base + "\n";
  y += "    mergin_project: " + encerr::Quote(c.project) + "\n";
  y += "    sync_file: " + encerr::Quote(c.gpkg) + "\n";
  y += "daemon:\n";
  y += "  sleep_time: 3600\n";
  return y;
}

// Each admin keeps the shared runtime alive for as long as it is used.
std::shared_ptr<SchemaAdmin> NewSchemaAdmin(std::shared_ptr<const Runtime> rt) {
  return std::make_shared<PsycopgSchemaAdmin>(std::move(rt));
}

std::shared_ptr<DBSync> NewDBSync(std::shared_ptr<const Runtime> rt) {
  return std::make_shared<DBSyncDaemon>(std::move(rt));
}

}  // namespace mirelo::sync
