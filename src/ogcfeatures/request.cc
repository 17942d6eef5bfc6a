// Errors, authentication and the GET routine of the feature reader.
#include "codec/codec.h"
#include "ogcfeatures/reader.h"
#include "publicdata/transport.h"
#include "strx/ascii.h"

namespace mirelo::ogcfeatures {
namespace {

using encerr::Error;

// The wording table is built once on first use and lives for the rest of the process.
const publicdata::Wording& OGCWording() {
  static const publicdata::Wording* w = new publicdata::Wording{
      {"invalid_ogcfeatures", "The OGC service URL is not valid."},
      {"ogcfeatures_too_large", "The feature collection exceeds the maximum allowed size."},
      {"ogcfeatures_timeout", "The service timed out."},
      {"ogcfeatures_unreachable", "Could not connect to the OGC service."}};
  return *w;
}

// 408 and 504 share the timeout sentence, and 404 uses the same text as CollectionMissing.
Error OGCStatusError(int status) {
  static const std::vector<publicdata::StatusRule>* rules = new std::vector<publicdata::StatusRule>{
      {401, {"ogcfeatures_auth_failed", "Authentication failed."}},
      {403, {"ogcfeatures_access_denied", "The server rejected the feature request."}},
      {404, {"ogcfeatures_not_found", "The selected collection is no longer available."}},
      {408, {"ogcfeatures_timeout", "The service timed out."}},
      {504, {"ogcfeatures_timeout", "The service timed out."}},
      {0, {"ogcfeatures_access_denied", "The server rejected the feature request."}},
  };
  return publicdata::StatusSentence(status, *rules).Make();
}

Result<publicdata::Credentials> OGCCredentials(const Auth& auth) {
  return publicdata::CredentialsFor(
      {auth.type, auth.username, auth.password, auth.api_key_name, auth.api_key_in});
}

// A fresh transport is built for every Get from the client's current settings. A credentials error
// stops it before any request is made.
Result<publicdata::Transport> OGCTransport(const Client& client) {
  MIRELO_ASSIGN_OR_RETURN(publicdata::Credentials creds, OGCCredentials(client.auth));
  publicdata::Settings s;
  s.root = client.url;
  s.allow_private = client.allow_private;
  s.max_bytes = client.EffectiveMaxBytes();
  s.connect_timeout = client.connect_timeout;
  s.header_timeout = client.header_timeout;
  s.max_redirects = client.max_redirects;
  s.lookup = client.lookup;
  s.guard = client.guard;
  return publicdata::Transport(std::move(s), OGCWording(), std::move(creds));
}

}  // namespace

Error InvalidURL() { return OGCWording().invalid_url.Make(); }
Error UnsupportedService() {
  return Error::New("invalid_ogcfeatures",
                    "The server does not appear to provide OGC API Features or WFS.");
}
Error InvalidResponse() {
  return Error::New("invalid_ogcfeatures", "The service returned an invalid response.");
}
Error AccessDenied() {
  return Error::New("ogcfeatures_access_denied", "The server rejected the feature request.");
}
Error CollectionMissing(const std::string& id) {
  std::string msg = "The selected collection is no longer available.";
  if (id.empty()) return Error::New("ogcfeatures_not_found", msg);
  return Error::New("ogcfeatures_not_found", msg, {{"collection", id}});
}
// The cap is attached as the max_bytes detail.
Error TooLarge(int64_t cap) {
  Error e = OGCWording().too_large.Make();
  e.set_details({{"max_bytes", cap}});
  return e;
}

// Blank text falls back to the client's own URL. Outbound-check errors coded invalid_url are
// replaced by the OGC wording, and other errors pass through unchanged.
Result<security::URL> ParseServiceURL(const Client& client, std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  if (t.empty()) t = strx::TrimSpace(client.url);
  if (t.empty()) return Fail(InvalidURL());
  auto parsed = security::ParseOutboundURL(t);
  if (!parsed) {
    if (encerr::HasCode(parsed.error(), "invalid_url")) return Fail(InvalidURL());
    return Fail(parsed.error());
  }
  return parsed;
}

ctx::Context WithClientTimeout(const Client& client, const ctx::Context& c) {
  // A zero or negative client timeout means 600000 ms, which is ten minutes.
  auto t = client.timeout.count() > 0 ? client.timeout : std::chrono::milliseconds(600000);
  return c.WithTimeout(t);
}

Got Get(const Client& client, const ctx::Context& c, std::string_view url,
        std::string_view accept) {
  Got out;
  // Failures before an answer arrives leave body, content type and final URL empty, so callers see
  // only the error.
  auto transport = OGCTransport(client);
  if (!transport) {
    out.error = transport.error();
    return out;
  }
  // The target goes through the same outbound check as the service URL, so an empty url means the
  // client's URL.
  auto parsed = ParseServiceURL(client, url);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  publicdata::Call call;
  call.url = parsed->String();
  call.accept = std::string(accept);
  auto answer = transport->Do(c, call);
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  // The final URL is recorded for every answer, including error statuses.
  out.final_url = std::move(answer->final_url);
  int status = answer->status;
  if (status >= 200 && status <= 299) {
    out.body = std::move(answer->body);
    out.content_type = std::move(answer->content_type);
    return out;
  }
  // Other error bodies are kept so callers such as DetectOAPIF can still sniff a JSON body behind
  // a failed status.
  out.error = OGCStatusError(status);
  if (status != 401 && status != 403) {
    out.body = std::move(answer->body);
    out.content_type = std::move(answer->content_type);
  }
  return out;
}

}  // namespace mirelo::ogcfeatures
