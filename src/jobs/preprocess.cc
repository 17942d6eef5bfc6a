/*
 * Runs a user's Python script on a copy of a job's source and, on success, makes the script's
 * output the job's new source. Preprocess holds op_mu for the whole call and reads dir and source
 * under mu. It then prepares a fresh run directory with in/ and out/, copies the source there with
 * CopySource and gives the tool paths translated by gdal::WorkspacePath. After the run it
 * snapshots the job's fields, points them at the output and inspects again, restoring the snapshot
 * when inspection fails. The copy helpers classify entries with symlink_status and copy only
 * through CopyFile.
 */
#include "jobs/preprocess.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "jobs/intake.h"
#include "jobs/package.h"
#include "jobs/python_step.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using encerr::Error;

// Keeps everything after the last '/': "a/b.shp" gives "b.shp", and a path ending in '/' gives "".
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The dot is kept and the rest lower-cased, so "X.SHP" gives ".shp". A name without a dot gives
// "".
std::string LowerExt(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : strx::Lower(name.substr(dot));
}

// Only the last extension is cut: "a.shp.xml" gives "a.shp".
std::string StemOfName(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A run's logs in its failure details are cut so an error stays small.
std::string CutRunLog(const std::string& s) {
  // At most 8000 bytes are kept before "..." is appended, so a longer log comes out at 8003 bytes.
  constexpr size_t kMax = 8000;
  if (s.size() <= kMax) return s;
  return s.substr(0, kMax) + "...";
}

json RunDetails(int64_t duration_ms, const gdal::ToolResult& r) {
  json d = {{"duration_ms", duration_ms}};
  // exit_code and each log appear only when non-zero or non-empty, so a clean, silent run has just
  // duration_ms.
  if (r.exit_code != 0) d["exit_code"] = r.exit_code;
  if (!r.stdout_text.empty()) d["stdout"] = CutRunLog(r.stdout_text);
  if (!r.stderr_text.empty()) d["stderr"] = CutRunLog(r.stderr_text);
  return d;
}

Status CopyTree(const fs::path& from, const fs::path& to) {
  MIRELO_RETURN_IF_ERROR(storage::MkdirAll(to.string(), 0750));
  std::error_code ec;
  // Iterator errors land in ec, end the loop and are reported afterwards. The default options do
  // not descend through directory links, and symlink_status classifies a link as neither a
  // directory nor a file, so it is skipped.
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // The target mirrors the path relative to from, so from/x/y.tif goes to to/x/y.tif.
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      MIRELO_RETURN_IF_ERROR(storage::MkdirAll(target.string(), 0750));
    } else if (fs::is_regular_file(st)) {
      MIRELO_RETURN_IF_ERROR(storage::MkdirAll(target.parent_path().string(), 0750));
      MIRELO_RETURN_IF_ERROR(CopyFile(it->path().string(), target.string()));
    }
    // Links, devices and sockets are not part of a dataset copy.
  }
  if (ec) return Fail(Error(ec.message()));
  return Ok();
}

// Holds the job's saved fields while a run may change them.
struct JobFields {
  std::string source_path;
  std::optional<dataset::Info> input;
  std::optional<gdal::Inspection> inspection;
  std::vector<gdal::Issue> warnings;
  std::string status;
  std::string operation;
  std::optional<encerr::Error> error;
  std::optional<PreprocessRun> preprocess;
};

// This function and RestoreFields must name the same members. A field missed in either is not put
// back after a failed inspection.
JobFields SnapshotFields(const Job& j) {
  return {j.source_path, j.input, j.inspection, j.warnings, j.status,
          j.operation,   j.error, j.preprocess};
}

void RestoreFields(Job& j, JobFields s) {
  j.source_path = std::move(s.source_path);
  j.input = std::move(s.input);
  j.inspection = std::move(s.inspection);
  j.warnings = std::move(s.warnings);
  j.status = std::move(s.status);
  j.operation = std::move(s.operation);
  j.error = std::move(s.error);
  j.preprocess = std::move(s.preprocess);
}

}  // namespace

// stat follows links, so a linked source is classified by its target. A linked file then reaches
// CopyFile, which refuses it.
Result<std::string> CopySource(const std::string& source, const std::string& dir) {
  MIRELO_RETURN_IF_ERROR(storage::MkdirAll(dir, 0750));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return Fail(storage::PathError("stat", source, errno));
  }
  const std::string base = BaseName(source);
  const std::string target = dir + "/" + base;
  if (S_ISDIR(st.st_mode)) {
    MIRELO_RETURN_IF_ERROR(CopyTree(source, target));
    return target;
  }
  // The returned dir/base exists afterwards because the .shp matches its own stem and is copied
  // with its companions.
  if (LowerExt(base) == ".shp") {
    MIRELO_RETURN_IF_ERROR(CopyStemFiles(source, dir));
    return target;
  }
  MIRELO_RETURN_IF_ERROR(CopyFile(source, target));
  return target;
}

Status CopyStemFiles(const std::string& path, const std::string& dir) {
  // A path without a slash has an empty parent, so the current directory is scanned.
  const fs::path parent = fs::path(path).parent_path();
  const std::string stem = StemOfName(BaseName(path));
  std::error_code ec;
  for (fs::directory_iterator it(parent.empty() ? "." : parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    const std::string name = it->path().filename().string();
    // Names are compared without their last extension and ignoring case. For "Roads.shp",
    // "roads.dbf" and "ROADS.SHX" are copied but "roads.shp.xml" (stem "roads.shp") is not. A
    // matching link reaches CopyFile, whose refusal ends the loop with that error.
    if (strcasecmp(StemOfName(name).c_str(), stem.c_str()) != 0) continue;
    MIRELO_RETURN_IF_ERROR(CopyFile(it->path().string(), dir + "/" + name));
  }
  if (ec) return Fail(Error(ec.message()));
  return Ok();
}

// Sizes come from lstat, so a link counts its own size, not its target's.
int64_t DirSize(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    struct stat s {};
    if (::lstat(it->path().c_str(), &s) != 0) break;
    total += static_cast<int64_t>(s.st_size);
  }
  return total;
}

void UpdateInputForOutput(const gdal::Runtime* runtime, Job& job, const std::string& path) {
  if (!job.input) job.input = dataset::Info{};
  dataset::Info& in = *job.input;
  in.source_path = path;
  in.filename = BaseName(path);
  struct stat st {};
  // stat follows a link. A directory output is summed with DirSize, and when stat fails the
  // earlier size stays.
  if (::stat(path.c_str(), &st) == 0) {
    in.size = S_ISDIR(st.st_mode) ? DirSize(path) : static_cast<int64_t>(st.st_size);
  }
  // Without a runtime or registry, the format fields keep their earlier values.
  if (runtime == nullptr || runtime->registry() == nullptr) return;
  const dataset::Identification id = runtime->registry()->IdentifyFile(in.filename);
  if (!id.found) return;
  // The identified driver fills format, gdal_driver and display_name alike.
  in.format = id.driver;
  in.gdal_driver = id.driver;
  in.display_name = id.driver;
  in.kind = id.kind;
}

Error WithRunDetails(const Error& err, const json& details) {
  // An error that encerr::As cannot read as coded is replaced, not wrapped, and its own message is
  // not kept.
  std::optional<Error> coded = encerr::As(err);
  if (!coded) return Error::New("preprocess_failed", "The Python script failed.", details);
  if (coded->has_details() && coded->details().is_object()) {
    json merged = coded->details();
    // Only keys missing from the coded error's details are added, so a "stderr" already present
    // stays.
    for (auto it = details.begin(); it != details.end(); ++it) {
      if (!merged.contains(it.key())) merged[it.key()] = it.value();
    }
    coded->set_details(merged);
  } else {
    coded->set_details(details);
  }
  return *coded;
}

JobOutcome Preprocessor::Preprocess(const Call& call, std::string_view job_id,
                                    std::string_view script, std::string_view filename) {
  // Only a failed lookup returns no job. Every later outcome carries the shared job.
  auto got = store_.GetForRequest(call, job_id);
  if (!got) return {nullptr, got.error()};
  SharedJob shared = *got;
  Job& job = *shared;
  // op_mu stays held for the whole call. mu is taken only in short sections, never across the tool
  // run.
  std::lock_guard op(*job.op_mu);

  auto name = ValidatePythonScript(filename, script);
  if (!name) return {shared, name.error()};
  std::string dir, source;
  {
    std::lock_guard l(*job.mu);
    dir = job.dir;
    source = job.source_path;
  }
  if (source.empty()) {
    return {shared, Error::New("job_not_ready", "This job has no source dataset to pre-process.")};
  }
  struct stat st {};
  // Only existence is checked here. CopySource applies its own checks to the entry.
  if (::stat(source.c_str(), &st) != 0) {
    return {shared, Error::New("unreadable_dataset", "The source dataset is no longer available.")};
  }
  if (gdal_ == nullptr) return {shared, encerr::RuntimeDown()};

  // Each run has its own directory; a stamp already taken (two runs within
  // one clock tick) moves on to the next.
  int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string run_dir;
  // A stamp whose directory already exists is skipped: if 1000 is taken, 1001 is tried next.
  for (;; ++stamp) {
    run_dir = dir + "/work/preprocess/" + std::to_string(stamp);
    if (::access(run_dir.c_str(), F_OK) != 0) break;
  }
  const std::string in_dir = run_dir + "/in";
  const std::string out_dir = run_dir + "/out";
  const std::string script_path = run_dir + "/" + *name;
  std::string copy, output;
  std::string c_script, c_input, c_output;
  {
    // The lambda runs at once, so any preparation failure maps to a single internal error. The
    // script is written truncated and then given mode 0640.
    auto prepared = [&]() -> Status {
      MIRELO_RETURN_IF_ERROR(storage::MkdirAll(in_dir, 0750));
      MIRELO_RETURN_IF_ERROR(storage::MkdirAll(out_dir, 0750));
      {
        std::ofstream f(script_path, std::ios::binary | std::ios::trunc);
        f.write(script.data(), static_cast<std::streamsize>(script.size()));
        f.close();
        if (!f) return Fail(Error("the script could not be written"));
        ::chmod(script_path.c_str(), 0640);
      }
      MIRELO_ASSIGN_OR_RETURN(copy, CopySource(source, in_dir));
      // The expected output takes the copied source's base name, so in/roads.shp expects
      // out/roads.shp.
      output = out_dir + "/" + BaseName(copy);
      // The tool receives these three paths as WorkspacePath translates them relative to dir, not
      // the host paths.
      MIRELO_ASSIGN_OR_RETURN(c_script, gdal::WorkspacePath(dir, script_path));
      MIRELO_ASSIGN_OR_RETURN(c_input, gdal::WorkspacePath(dir, copy));
      MIRELO_ASSIGN_OR_RETURN(c_output, gdal::WorkspacePath(dir, output));
      return Ok();
    }();
    if (!prepared) return {shared, encerr::WrapInternal()};
  }

  // steady_clock keeps a wall-clock change from skewing the duration.
  const auto started = std::chrono::steady_clock::now();
  gdal::ToolRun run = gdal_->Python(call.ctx(), dir, {c_script, c_input, c_output});
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
  const json details = RunDetails(duration_ms, run.result);
  // details are built before this check, so a tool failure also carries the duration and logs.
  if (run.error) return {shared, WithRunDetails(*run.error, details)};
  // lstat checks the entry without following it, and any kind of entry counts as created.
  if (::lstat(output.c_str(), &st) != 0) {
    return {shared, Error::New("preprocess_failed",
                               "The Python script did not create the output file.", details)};
  }

  JobFields saved;
  {
    std::lock_guard l(*job.mu);
    // The snapshot is taken in the same locked section as the changes, so it matches exactly what
    // is overwritten.
    saved = SnapshotFields(job);
    job.source_path = output;
    UpdateInputForOutput(gdal_, job, output);
    job.error.reset();
  }
  // InspectJob runs without mu held. On failure the snapshot is restored and the error gains the
  // run details.
  if (auto inspected = intake_.InspectJob(call, job); !inspected) {
    std::lock_guard l(*job.mu);
    RestoreFields(job, std::move(saved));
    return {shared, WithRunDetails(inspected.error(), details)};
  }
  {
    std::lock_guard l(*job.mu);
    // The operation and the run record are set only after a successful inspection.
    job.operation = kOpPreprocess;
    job.error.reset();
    job.preprocess = PreprocessRun{*name, run.result.stdout_text, run.result.stderr_text,
                                   duration_ms};
  }
  // The status is set through the store after mu has been released.
  store_.SetStatus(job, kStatusCompleted);
  return {shared, std::nullopt};
}

}  // namespace mirelo::jobs
