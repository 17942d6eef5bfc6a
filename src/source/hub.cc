#include "source/hub.h"

#include <charconv>

#include "hubclient/base_url.h"
#include "source/config.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

constexpr std::string_view kHubMessage = "Hub source configuration is not valid JSON.";

bool PositiveNumber(std::string_view v) {
  if (v.empty() || v.front() == '0') return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n > 0;
}

// The selection fields as the inline record and the merged configuration
// hold them.
Result<HubResource> ReadSelection(const ConfigReader& in) {
  int64_t folder = 0, folder_id = 0;
  std::string dataset, version;
  MIRELO_RETURN_IF_ERROR(in.Get("folder", &folder));
  MIRELO_RETURN_IF_ERROR(in.Get("folder_id", &folder_id));
  MIRELO_RETURN_IF_ERROR(in.Get("dataset", &dataset));
  MIRELO_RETURN_IF_ERROR(in.Get("version", &version));
  HubResource r;
  r.folder = folder > 0 ? folder : (folder_id > 0 ? folder_id : 0);
  r.dataset = strx::Trim(dataset);
  r.version = hubclient::NormalizeVersion(version);
  if (r.dataset.empty()) return Fail(InvalidParameter("A Hub dataset is required."));
  if (r.version != "latest" && !PositiveNumber(r.version)) {
    return Fail(InvalidParameter("Hub version must be Latest or a version number."));
  }
  return r;
}

// The configuration of a hub definition with its selection applied.
std::string WriteSelected(std::string_view url, const HubResource& r) {
  return ConfigWriter()
      .Add("url", url, false)
      .Add("token", "", false)
      .Add("password", "", false)
      .Add("folder", r.folder, false)
      .Add("folder_id", 0, false)
      .Add("dataset", r.dataset, false)
      .Add("version", r.version, false)
      .Build();
}

}  // namespace

Result<Parsed> ParseHubKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kHubMessage)));
  std::string url, token, password;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &url));
  MIRELO_RETURN_IF_ERROR(in.Get("token", &token));
  MIRELO_RETURN_IF_ERROR(in.Get("password", &password));
  // The selection fields must have their JSON types even when unused.
  int64_t number = 0;
  std::string text;
  MIRELO_RETURN_IF_ERROR(in.Get("folder", &number));
  MIRELO_RETURN_IF_ERROR(in.Get("folder_id", &number));
  MIRELO_RETURN_IF_ERROR(in.Get("dataset", &text));
  MIRELO_RETURN_IF_ERROR(in.Get("version", &text));
  auto base = hubclient::NormalizeBaseURL(url);
  std::string credential = strx::Trim(token);
  if (credential.empty()) credential = strx::Trim(password);
  WipeText(token);
  WipeText(password);
  if (!base) return Fail(base.error());
  if (flags.require_secrets && credential.empty()) {
    return Fail(encerr::Error::New("invalid_source", "A personal access token is required."));
  }
  Parsed out;
  out.spec.type = "hub";
  if (flags.require_resource) {
    MIRELO_ASSIGN_OR_RETURN(HubResource r, ReadSelection(in));
    out.spec.configuration = WriteSelected(*base, r);
  } else {
    out.spec.configuration = ConfigWriter().Add("url", *base, false).Build();
  }
  out.secrets.password = std::move(credential);
  return out;
}

Result<HubResource> ParseHubResource(std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in, ConfigReader::ReadResource(selection));
  return ReadSelection(in);
}

Result<std::string> HubConnection(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kHubMessage)));
  std::string url;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &url));
  return hubclient::NormalizeBaseURL(url);
}

Result<HubTarget> HubImport(const Spec& spec) {
  HubTarget out;
  MIRELO_ASSIGN_OR_RETURN(out.base_url, HubConnection(spec));
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kHubMessage)));
  MIRELO_ASSIGN_OR_RETURN(out.resource, ReadSelection(in));
  return out;
}

Result<Spec> ApplyHubResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader saved,
                          ConfigReader::Read(spec.configuration, std::string(kHubMessage)));
  std::string url;
  MIRELO_RETURN_IF_ERROR(saved.Get("url", &url));
  MIRELO_RETURN_IF_ERROR(hubclient::NormalizeBaseURL(url));
  MIRELO_ASSIGN_OR_RETURN(HubResource r, ParseHubResource(selection));
  Spec out;
  out.type = "hub";
  out.source_id = strx::Trim(spec.source_id);
  out.configuration = WriteSelected(url, r);
  return out;
}

}  // namespace mirelo::source
