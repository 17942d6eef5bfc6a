/*
 * Parses and checks the project source kinds "qfieldcloud" and "merginmaps", and the project
 * selection a field-sync run uses. NormalizeConnection is the shared core: both kind parsers and
 * ProjectConnection read url, username and password through it, but only the parsers keep the
 * password, moving it into Parsed secrets. Selections are trimmed and their paired fields fill
 * each other. ApplyProjectResource validates the saved connection and the selection without
 * merging them.
 */
#include "source/project.h"

#include <nlohmann/json.hpp>

#include "security/guard.h"
#include "source/config.h"
#include "source/parse.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

constexpr std::string_view kProjectMessage = "Project source configuration is not valid JSON.";


// Drops every trailing slash, so "a/b///" becomes "a/b".
void TrimSlashes(std::string& s) {
  while (s.ends_with('/')) s.pop_back();
}

// Reads {url, username, password} and normalises it; *password is the
// trimmed password.
Result<ProjectSourceConfig> NormalizeConnection(std::string_view kind,
                                                std::string_view configuration,
                                                bool require_secrets, std::string* password) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kProjectMessage)));
  ProjectSourceConfig c;
  std::string raw_password;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &c.url));
  MIRELO_RETURN_IF_ERROR(in.Get("username", &c.username));
  MIRELO_RETURN_IF_ERROR(in.Get("password", &raw_password));
  // The untrimmed copy is wiped once the trimmed one exists; only the trimmed value can leave
  // through *password.
  std::string trimmed_password = strx::Trim(raw_password);
  WipeText(raw_password);

  bool qfield = kind == "qfieldcloud";
  std::string url = strx::Trim(c.url);
  // A blank URL takes the kind's default, which then goes through the same parse and slash
  // handling as a supplied address.
  if (url.empty()) {
    url = std::string(qfield ? kQFieldCloudDefaultURL : kMerginMapsDefaultURL);
    if (!qfield) TrimSlashes(url);
  }
  auto parsed = security::ParseHTTPURL(url);
  if (!parsed) return Fail(Error::New("invalid_url", "The source URL is not valid."));
  c.username = strx::Trim(c.username);
  // The username is checked before the password, so a definition lacking both reports the
  // username. A blank password is refused only when secrets are required.
  if (c.username.empty()) return Fail(InvalidSource("A username is required."));
  if (require_secrets && trimmed_password.empty()) return Fail(InvalidSource("A password is required."));
  // The canonical string loses all its trailing slashes, then qfieldcloud gets exactly one back
  // and merginmaps none. A path ending in "///" keeps one slash for qfieldcloud; a root ending in
  // "/" keeps none for merginmaps.
  c.url = parsed->String();
  TrimSlashes(c.url);
  if (qfield) c.url.push_back('/');
  *password = std::move(trimmed_password);
  return c;
}

// The written configuration carries url and username only, so an inline password ends up in
// out.secrets and never in the stored definition.
Result<Parsed> ParseProjectSource(std::string_view kind, std::string_view configuration,
                                  const KindFlags& flags) {
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(
      ProjectSourceConfig c,
      NormalizeConnection(kind, configuration, flags.require_secrets, &out.secrets.password));
  out.spec.type = std::string(kind);
  out.spec.configuration =
      ConfigWriter().Add("url", c.url, false).Add("username", c.username, false).Build();
  return out;
}

}  // namespace

Result<Parsed> ParseQFieldCloudKind(std::string_view configuration, const KindFlags& flags) {
  return ParseProjectSource("qfieldcloud", configuration, flags);
}

Result<Parsed> ParseMerginMapsKind(std::string_view configuration, const KindFlags& flags) {
  return ParseProjectSource("merginmaps", configuration, flags);
}

Result<ProjectSourceConfig> ProjectConnection(const Spec& spec) {
  // Lowering and trimming accept " QFieldCloud "; the refusal details keep the type exactly as
  // stored.
  std::string kind = strx::Lower(strx::TrimSpace(spec.type));
  if (kind != "qfieldcloud" && kind != "merginmaps") {
    return Fail(Error::New("invalid_source", "This source type is not a project connection.",
                           {{"type", spec.type}}));
  }
  std::string password;
  // Secrets are not required because stored definitions hold none. The read password is wiped at
  // once, and the returned password field stays empty.
  auto c = NormalizeConnection(kind, spec.configuration, false, &password);
  WipeText(password);
  return c;
}

Result<ProjectResource> NormalizeProjectResource(std::string_view project_id,
                                                 std::string_view project_name,
                                                 std::string_view project_path,
                                                 std::string_view gpkg,
                                                 std::string_view gpkg_path,
                                                 std::string_view direction) {
  ProjectResource r{strx::Trim(project_id), strx::Trim(project_name), strx::Trim(project_path),
                    strx::Trim(gpkg),       strx::Trim(gpkg_path),
                    strx::Lower(strx::TrimSpace(direction))};
  // The path copies the name before the name copies the path, so one given value fills both. The
  // GeoPackage pair below works the same way.
  if (r.project_path.empty()) r.project_path = r.project_name;
  if (r.project_name.empty()) r.project_name = r.project_path;
  // An id alone is enough; the name and path may both stay empty.
  if (r.project_id.empty() && r.project_path.empty()) {
    return Fail(InvalidParameter("A remote project is required."));
  }
  if (r.gpkg_path.empty()) r.gpkg_path = r.gpkg;
  if (r.gpkg.empty()) r.gpkg = r.gpkg_path;
  if (r.gpkg.empty()) return Fail(InvalidParameter("A GeoPackage is required."));
  // The direction was lowered and trimmed above, so "PULL" passes and a blank means "pull". The
  // details of a refusal carry the untrimmed input.
  if (r.direction.empty()) r.direction = "pull";
  if (r.direction != "pull" && r.direction != "bidirectional") {
    return Fail(Error::New("invalid_parameter", "Sync direction must be one-way or two-way.",
                           {{"direction", std::string(direction)}}));
  }
  return r;
}

Result<ProjectResource> ParseProjectResource(std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in, ConfigReader::ReadResource(selection));
  std::string id, name, path, gpkg, gpkg_path, direction;
  MIRELO_RETURN_IF_ERROR(in.Get("project_id", &id));
  MIRELO_RETURN_IF_ERROR(in.Get("project_name", &name));
  MIRELO_RETURN_IF_ERROR(in.Get("project_path", &path));
  MIRELO_RETURN_IF_ERROR(in.Get("gpkg", &gpkg));
  MIRELO_RETURN_IF_ERROR(in.Get("gpkg_path", &gpkg_path));
  MIRELO_RETURN_IF_ERROR(in.Get("direction", &direction));
  return NormalizeProjectResource(id, name, path, gpkg, gpkg_path, direction);
}

Result<Spec> ApplyProjectResource(const Spec& spec, std::string_view selection) {
  // The connection is checked before the selection, so a broken saved definition is reported
  // first. Both results are discarded once they pass.
  MIRELO_RETURN_IF_ERROR(ProjectConnection(spec));
  MIRELO_RETURN_IF_ERROR(ParseProjectResource(selection));
  std::optional<Spec> pub = Public(spec);
  // Without a public form, a spec of the same type with empty configuration is used. The trimmed
  // source_id is set either way.
  Spec out = pub ? std::move(*pub) : Spec{.type = spec.type, .source_id = "", .configuration = ""};
  out.source_id = strx::Trim(spec.source_id);
  return out;
}

}  // namespace mirelo::source
