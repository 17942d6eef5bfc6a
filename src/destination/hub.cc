/*
 * Decodes, normalises and stores the "hub" destination, and uses the stored form to probe the hub
 * and to deliver a result file. DecodeHubInput is the one JSON reader behind every entry point.
 * ParseHub goes through NormalizeHub to build the stored spec and to pick the secret.
 * HubDeliveryConfig and HubConnectionConfig decode that stored spec again. HubBaseURL recasts the
 * hub client's URL refusals as invalid_destination, and ValidateHubTarget holds the mode and
 * dataset rules that parsing and delivery share. DeliverHub streams the file's bytes unchanged
 * through CreateDataset or UploadVersion and passes every client failure, with the secrets, to
 * SanitizeError.
 */
#include "destination/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "destination/sanitize.h"
#include "hubclient/base_url.h"
#include "hubclient/client.h"
#include "jsonx/marshal.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using json = nlohmann::json;

// Used for every structural refusal: JSON that is not an object, a text key holding a non-string,
// or a number key holding a non-integer (the test's "folder":"7" gets this message).
constexpr char kHubBadJSON[] = "Hub destination configuration is not valid JSON.";
constexpr char kHubTokenRequired[] = "A personal access token is required.";

// What a client sends: the configuration plus the token (or password) and
// the folder_id alternative.
struct HubInput {
  HubConfig config;
  // Preferred secret; the password below is used only when this is blank after trimming.
  std::string token;
  std::string password;
  // Read only from what a client sends; HubFolderID folds it into config.folder, and the stored
  // form never writes it.
  int64_t folder_id = 0;
};

// Accepts only integers that fit int64_t: an unsigned value above INT64_MAX (2^63, for example) is
// refused before get<int64_t>() could wrap it. A float such as 7.0 fails is_number_integer and is
// refused too.
bool HubIsInt(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() ||
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

mirelo::Result<HubInput> DecodeHubInput(std::string_view configuration) {
  HubInput in;
  std::string_view text = strx::TrimSpace(configuration);
  if (text.empty()) return in;
  json v = json::parse(text, nullptr, false);
  // The literal null reads as an empty input. Malformed text parses to a discarded value, which is
  // not null and not an object, so it fails the next check.
  if (v.is_null()) return in;
  if (!v.is_object()) return Fail(InvalidDestination(kHubBadJSON));
  const std::pair<const char*, std::string*> texts[] = {{"url", &in.config.url},
                                                        {"mode", &in.config.mode},
                                                        {"dataset", &in.config.dataset},
                                                        {"token", &in.token},
                                                        {"password", &in.password}};
  for (const auto& [key, field] : texts) {
    // A missing or null key leaves the field empty. A present non-string fails the whole
    // configuration, and keys not listed here are never read.
    const json* m = jsonx::FindFold(v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return Fail(InvalidDestination(kHubBadJSON));
    *field = m->get<std::string>();
  }
  const std::pair<const char*, int64_t*> numbers[] = {{"folder", &in.config.folder},
                                                      {"folder_id", &in.folder_id}};
  for (const auto& [key, field] : numbers) {
    const json* m = jsonx::FindFold(v, key);
    if (m == nullptr || m->is_null()) continue;
    // Null is skipped as with the text keys; anything HubIsInt rejects fails the whole
    // configuration.
    if (!HubIsInt(*m)) return Fail(InvalidDestination(kHubBadJSON));
    *field = m->get<int64_t>();
  }
  return in;
}

// The client's URL refusal in the destinations' code.
Error DestHubURLError(const Error& err) {
  auto coded = encerr::As(err);
  if (!coded) return InvalidDestination("The Hub URL is not valid.");
  if (coded->code() != "invalid_hub") return *coded;
  return coded->has_details() ? InvalidDestination(coded->message(), coded->details())
                              : InvalidDestination(coded->message());
}

mirelo::Result<std::string> HubBaseURL(std::string_view url) {
  auto base = hubclient::NormalizeBaseURL(url);
  if (!base) return Fail(DestHubURLError(base.error()));
  return *base;
}

// The checks run in a fixed order: missing mode, then unknown mode, then missing dataset.
// given_mode is the raw text, so the details echo what was typed (" Replace ", not "replace"). The
// missing-dataset message depends on the mode.
Status ValidateHubTarget(const HubConfig& c, std::string_view given_mode) {
  if (c.mode.empty()) return Fail(InvalidDestination("Choose Create dataset or New version."));
  if (c.mode != "create" && c.mode != "new_version") {
    return Fail(InvalidDestination("Hub mode must be Create dataset or New version.",
                                   json{{"mode", std::string(given_mode)}}));
  }
  if (c.dataset.empty()) {
    return Fail(InvalidDestination(c.mode == "create" ? "A dataset name is required."
                                                      : "Choose a Hub dataset."));
  }
  return Ok();
}

// Keeps the secret apart from HubConfig so that HubConfigJSON can never serialise it.
struct NormalizedHub {
  HubConfig config;
  std::string secret;
};

// The URL is always normalised. The secret is the trimmed token, or the trimmed password when the
// token is blank; require_secrets checks only that one is there. Without require_target, folder,
// mode and dataset keep their defaults, so the stored form holds only url.
mirelo::Result<NormalizedHub> NormalizeHub(std::string_view configuration, bool require_secrets,
                                           bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(HubInput in, DecodeHubInput(configuration));
  NormalizedHub out;
  MIRELO_ASSIGN_OR_RETURN(out.config.url, HubBaseURL(in.config.url));
  out.secret = strx::Trim(in.token);
  if (out.secret.empty()) out.secret = strx::Trim(in.password);
  if (require_secrets && out.secret.empty()) {
    return Fail(InvalidDestination(kHubTokenRequired));
  }
  if (require_target) {
    // With folder -5 and folder_id 12 this picks 12; with folder 0 and folder_id -1 it gives 0,
    // and the key is then omitted.
    out.config.folder = HubFolderID(in.config.folder, in.folder_id);
    out.config.mode = NormalizeHubMode(in.config.mode);
    out.config.dataset = strx::Trim(in.config.dataset);
    MIRELO_RETURN_IF_ERROR(ValidateHubTarget(out.config, in.config.mode));
  }
  return out;
}

// The JSON is written by hand in a fixed key order (url, folder, mode, dataset), leaving out a 0
// folder and empty strings, so tests can compare the exact string {"url":"…"}.
std::string HubConfigJSON(const HubConfig& c) {
  std::string out = "{\"url\":";
  jsonx::AppendString(out, c.url);
  if (c.folder != 0) out += ",\"folder\":" + std::to_string(c.folder);
  if (!c.mode.empty()) {
    out += ",\"mode\":";
    jsonx::AppendString(out, c.mode);
  }
  if (!c.dataset.empty()) {
    out += ",\"dataset\":";
    jsonx::AppendString(out, c.dataset);
  }
  out += "}";
  return out;
}

hubclient::Client HubClientOf(const std::string& base_url, const std::string& token) {
  hubclient::Client client;
  client.base_url = base_url;
  client.token = token;
  return client;
}

std::string HubUploadName(const Input& input) {
  std::string name = strx::Trim(input.filename);
  if (name.empty()) {
    const std::string& path = input.output_path;
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string safe = security::SanitizeFilename(name);
  return safe.empty() ? "output.bin" : safe;
}

}  // namespace

// An unknown mode comes back only trimmed and lower-cased, so that ValidateHubTarget can refuse it
// and still report the raw text.
std::string NormalizeHubMode(std::string_view mode) {
  std::string m = strx::Lower(strx::TrimSpace(mode));
  if (m == "create" || m == "create-dataset" || m == "create_dataset") return "create";
  if (m == "new_version" || m == "newversion" || m == "version") return "new_version";
  return m;
}

int64_t HubFolderID(int64_t folder, int64_t folder_id) {
  if (folder > 0) return folder;
  return folder_id > 0 ? folder_id : 0;
}

// The spec gets type "hub" and an empty id. The secret lands in secrets.password whether it came
// from the token or the password.
mirelo::Result<Parsed> ParseHub(std::string_view configuration, bool require_secrets,
                                bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(NormalizedHub n,
                          NormalizeHub(configuration, require_secrets, require_target));
  Parsed out;
  out.spec = Spec{"hub", "", HubConfigJSON(n.config)};
  out.secrets.password = std::move(n.secret);
  return out;
}

// Reads only url. Folder, mode and dataset are not checked, so a connection-only definition probes
// fine.
mirelo::Result<std::string> HubConnectionConfig(const Spec* spec) {
  MIRELO_ASSIGN_OR_RETURN(HubInput in,
                          DecodeHubInput(spec != nullptr ? spec->configuration : ""));
  return HubBaseURL(in.config.url);
}

mirelo::Result<HubConfig> HubDeliveryConfig(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(HubInput in, DecodeHubInput(spec.configuration));
  HubConfig c;
  MIRELO_ASSIGN_OR_RETURN(c.url, HubBaseURL(in.config.url));
  // A stored configuration has only "folder"; "folder_id" belongs to what
  // a client sends.
  c.folder = in.config.folder > 0 ? in.config.folder : 0;
  // Normalised and validated again here, so delivery sees the canonical mode even if the stored
  // text used an alias.
  c.mode = NormalizeHubMode(in.config.mode);
  c.dataset = strx::Trim(in.config.dataset);
  MIRELO_RETURN_IF_ERROR(ValidateHubTarget(c, in.config.mode));
  return c;
}

// Needs only the base URL and a non-blank token. The username from Me decides between a named and
// a generic success message.
mirelo::Result<ProbeResult> ProbeHub(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets, const Input&) {
  MIRELO_ASSIGN_OR_RETURN(std::string base, HubConnectionConfig(&spec));
  const std::string token = strx::Trim(secrets.password);
  if (token.empty()) return Fail(InvalidDestination(kHubTokenRequired));
  auto me = HubClientOf(base, token).Me(ctx);
  if (!me) return Fail(SanitizeError(me.error(), "Could not reach Hub.", secrets));
  ProbeResult out;
  out.type = "hub";
  const std::string name = strx::Trim(me->username);
  out.message = name.empty() ? "Connected to Hub." : "Connected as " + name + ".";
  return out;
}

// Every local refusal (blank path, bad target, missing token, file that will not open) comes
// before any network call, so such a run uploads nothing. A missing file reports job_not_ready,
// the same as a blank path.
mirelo::Result<Result> DeliverHub(const ctx::Context& ctx, const Spec& spec,
                                  const Secrets& secrets, const Input& input) {
  const Error not_ready =
      Error::New("job_not_ready", "The converted result is not ready for delivery.");
  if (strx::IsBlank(input.output_path)) return Fail(not_ready);
  MIRELO_ASSIGN_OR_RETURN(HubConfig c, HubDeliveryConfig(spec));
  const std::string token = strx::Trim(secrets.password);
  if (token.empty()) return Fail(InvalidDestination(kHubTokenRequired));
  const std::string path(strx::TrimSpace(input.output_path));
  // O_CLOEXEC stops the descriptor from being inherited by any process started while the upload
  // runs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(not_ready);
  // The source owns the descriptor and closes it when the upload is done
  // with it, before this returns.
  std::shared_ptr<httpc::BodySource> body = httpc::FdBody(fd, true);
  const std::string filename = HubUploadName(input);
  const hubclient::Client client = HubClientOf(c.url, token);
  mirelo::Result<hubclient::UploadResult> sent =
      c.mode == "create" ? client.CreateDataset(ctx, c.dataset, c.folder, filename, body)
      : c.mode == "new_version"
          ? client.UploadVersion(ctx, c.dataset, c.folder, filename, body)
          : mirelo::Result<hubclient::UploadResult>(
                Fail(InvalidDestination("Choose Create dataset or New version.")));
  // Drops this function's reference to the body source once the client call has returned.
  body.reset();
  if (!sent) return Fail(SanitizeError(sent.error(), "Could not upload to Hub.", secrets));
  Result out;
  out.type = "hub";
  // The requested dataset is used when the hub returns a blank name, and the configured folder
  // when the hub reports 0. The version is the decimal string of the hub's number, so a second
  // upload gives "2".
  out.dataset = strx::IsBlank(sent->name) ? c.dataset : sent->name;
  out.version = std::to_string(sent->version);
  out.folder = sent->folder_id != 0 ? sent->folder_id : c.folder;
  out.mode = c.mode;
  return out;
}

}  // namespace mirelo::destination
