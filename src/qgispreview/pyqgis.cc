/*
 * Builds a QGIS project file for a raster preview by writing the embedded PyQGIS script under the
 * job directory and running it. It runs the script through docker exec in the configured QGIS
 * container first, and otherwise with a Python on this host. RunPyQGIS writes the script, tries
 * RunPyQGISDocker when all four container settings are set, and falls back to RunPyQGISLocal when
 * the container run fails. Both runs get a filtered copy of this process's environment built by
 * Pick, and both return the project bytes read back from the file the script wrote. RunFailure
 * turns a proc result into one error, and run failures end in the log with PreviewUnavailable
 * returned.
 */
#include "qgispreview/pyqgis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <span>
#include <sstream>

#include "encerr/error.h"
#include "logx/logx.h"
#include "proc/proc.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

extern char** environ;

namespace mirelo::qgispreview {
namespace {

// Floor on the run time: a configured timeout below this is raised to it by RunTime.
constexpr std::chrono::milliseconds kLeastRunTime = std::chrono::seconds(60);
// Layer name passed as the script's third argument in both runs.
constexpr std::string_view kLayerName = "preview";

// Variables a PyQGIS run may need from this process; prefixes end in "_".
constexpr std::string_view kHostRunNames[] = {"PATH", "HOME", "LANG",
                                              "LANGUAGE", "TMPDIR"};
// Matched by Chosen with starts_with, so "LC_ALL" and "GDAL_DATA" are kept while a bare "LC" is
// not.
constexpr std::string_view kHostRunPrefixes[] = {"LC_", "QGIS_", "GDAL_",
                                                 "PROJ_"};
// The Docker client: where it finds its daemon, TLS files and contexts.
constexpr std::string_view kDockerNames[] = {"PATH", "HOME", "TMPDIR"};
constexpr std::string_view kDockerPrefixes[] = {"DOCKER_"};

// Returns the part before the first '=', or the whole entry when it has none; "A=b=c" gives "A".
std::string NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(
      entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
}

bool Chosen(const std::string& name, std::span<const std::string_view> names,
            std::span<const std::string_view> prefixes) {
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<std::string> Pick(const char* const* env,
                              std::span<const std::string_view> names,
                              std::span<const std::string_view> prefixes) {
  std::vector<std::string> out;
  // Stops at the null entry that ends an environ-style list, and a null list yields nothing. The
  // two names dropped here are re-added with fixed values by HostRunEnvironment, so each appears
  // there once.
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string name = NameOf(*e);
    if (name == "QT_QPA_PLATFORM" || name == "QGIS_PREFIX_PATH") continue;
    if (Chosen(name, names, prefixes)) out.emplace_back(*e);
  }
  return out;
}

// Example: a 10 s timeout gives 60 s, and a 90 s timeout stays 90 s.
std::chrono::milliseconds RunTime(const ProjectSettings& s) {
  return std::max(s.timeout, kLeastRunTime);
}

Status WriteScript(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path is a symlink, and O_TRUNC drops any older script.
  // fchmod sets 0644 on a file that already existed, since the mode argument only applies on
  // creation and is masked by umask.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(encerr::WrapInternal());
  std::string_view text = PreviewProjectScript();
  bool ok = ::fchmod(fd, 0644) == 0;
  // Loops over partial writes and retries on EINTR; a zero-byte write counts as failure so the
  // loop cannot spin.
  while (ok && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<size_t>(n));
  }
  // The descriptor is closed on every path after a successful open, and a close error also fails
  // the write.
  if (::close(fd) != 0 || !ok) return Fail(encerr::WrapInternal());
  return Ok();
}

// The run's failure as one text: how it ended.
std::optional<encerr::Error> RunFailure(const Result<proc::Output>& out) {
  if (!out) return out.error();
  // A timeout wins over the exit status; a nonzero exit reports the signal when one ended the
  // process.
  if (out->timed_out) return encerr::Error("pyqgis run timed out");
  if (out->exit_code != 0) {
    if (out->signal != 0)
      return encerr::Error("signal: " + std::to_string(out->signal));
    return encerr::Error("exit status " + std::to_string(out->exit_code));
  }
  return std::nullopt;
}

// Last path element of the cleaned job directory, e.g. "/jobs/abc" gives "abc"; an empty, "." or
// "/" result falls back to "preview".
std::string LastElement(const std::string& dir) {
  std::string clean = storage::CleanJoin({dir});
  size_t slash = clean.rfind('/');
  std::string last =
      slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (last.empty() || last == "." || last == "/") return "preview";
  return last;
}

Result<std::string> RunPyQGISDocker(const ProjectSettings& s,
                                    const ProjectSpec& spec,
                                    const std::string& script) {
  // Both host paths are translated to where the container sees the data directory; a mapping
  // failure returns before anything runs.
  MIRELO_ASSIGN_OR_RETURN(
      std::string raster,
      MapPathForQGIS(s.host_data, s.qgis_data, spec.raster_path));
  MIRELO_ASSIGN_OR_RETURN(std::string mapped_script,
                          MapPathForQGIS(s.host_data, s.qgis_data, script));
  // The project is written inside the container, so it is read back with a second exec of cat
  // rather than from the host filesystem.
  const std::string target =
      "/tmp/quarvel-preview-" + LastElement(spec.job_dir) + ".qgs";
  // One deadline over both commands.
  ctx::Context deadline = ctx::Context::Background().WithTimeout(RunTime(s));
  std::vector<std::string> env = Pick(environ, kDockerNames, kDockerPrefixes);

  proc::Spec run;
  run.argv = {s.docker_bin,  "exec", s.qgis_container, "python3",
              mapped_script, raster, target,           std::string(kLayerName)};
  run.env = env;
  Result<proc::Output> out = proc::Run(deadline, run);
  // The run's output goes to the log only; the caller gets a generic internal error.
  if (std::optional<encerr::Error> failed = RunFailure(out)) {
    std::string output =
        out ? strx::Trim(out->stdout_data + out->stderr_data) : "";
    s.log->Error("qgis preview pyqgis docker exec failed",
                 {{"error", *failed}, {"output", output}});
    return Fail(encerr::WrapInternal());
  }
  proc::Spec cat;
  cat.argv = {s.docker_bin, "exec", s.qgis_container, "cat", target};
  cat.env = std::move(env);
  Result<proc::Output> read = proc::Run(deadline, cat);
  // An empty project file counts as no project.
  if (RunFailure(read) || read->stdout_data.empty())
    return Fail(PreviewUnavailable());
  return std::move(read->stdout_data);
}

Result<std::string> RunPyQGISLocal(const ProjectSettings& s,
                                   const ProjectSpec& spec,
                                   const std::string& script) {
  std::string python = strx::Trim(s.qgis_python);
  if (python.empty()) python = "python3";
  // Writes the project beside the script, in J/work/qgis/preview.pyqgis.qgs.
  const std::string output =
      storage::CleanJoin({script, "..", "preview.pyqgis.qgs"});
  proc::Spec run;
  run.argv = {python, script, spec.raster_path, output,
              std::string(kLayerName)};
  run.env = HostRunEnvironment(environ);
  run.timeout = RunTime(s);
  // The end of standard error says why QGIS gave up; it goes to the log only.
  run.stdout_cap = 0;
  run.stderr_cap = 4096;
  Result<proc::Output> out = proc::Run(ctx::Context::Background(), run);
  if (std::optional<encerr::Error> failed = RunFailure(out)) {
    std::string why = out ? strx::Trim(out->stderr_data) : "";
    // When stderr has text, the error carries it wrapped around the run failure; RunPyQGIS only
    // logs it.
    return Fail(why.empty() ? *failed : encerr::Error::Wrap(why, *failed));
  }
  std::ifstream in(output, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A missing output file leaves the stream failed and an empty one gives empty bytes; both map to
  // PreviewUnavailable.
  if (!in || bytes.str().empty()) return Fail(PreviewUnavailable());
  return bytes.str();
}

}  // namespace

std::vector<std::string> HostRunEnvironment(const char* const* env) {
  std::vector<std::string> out = Pick(env, kHostRunNames, kHostRunPrefixes);
  // Appended after Pick dropped any inherited values of these two names, so each is set once with
  // this value.
  out.emplace_back("QT_QPA_PLATFORM=offscreen");
  out.emplace_back("QGIS_PREFIX_PATH=/usr");
  return out;
}

Result<std::string> RunPyQGIS(const ProjectSettings& s,
                              const ProjectSpec& spec) {
  const std::string script = storage::CleanJoin(
      {spec.job_dir, "work/qgis/_create_preview_project.py"});
  // The script's parent, J/work/qgis, is created with mode 0750 before WriteScript opens the file
  // there.
  if (!storage::MkdirAll(storage::CleanJoin({script, ".."}), 0750)) {
    return Fail(encerr::WrapInternal());
  }
  MIRELO_RETURN_IF_ERROR(WriteScript(script));
  // The container path needs the binary, the container and both views of the data directory; any
  // blank one goes straight to the host run.
  if (!strx::IsBlank(s.docker_bin) && !strx::IsBlank(s.qgis_container) &&
      !strx::IsBlank(s.host_data) && !strx::IsBlank(s.qgis_data)) {
    Result<std::string> project = RunPyQGISDocker(s, spec, script);
    if (project) return project;
    s.log->Error("qgis preview pyqgis docker exec failed",
                 {{"error", project.error()}});
  }
  // Reached when the container path is not configured or failed; the host run's own error is
  // logged and replaced with PreviewUnavailable.
  Result<std::string> project = RunPyQGISLocal(s, spec, script);
  if (project) return project;
  s.log->Error("qgis preview pyqgis failed", {{"error", project.error()}});
  return Fail(PreviewUnavailable());
}

}  // namespace mirelo::qgispreview
