// The Action API: portal and action URLs, one action call with its 405
// retry, and how answers and CKAN error objects become coded errors.
#include <nlohmann/json.hpp>

#include "ckan/client.h"
#include "ckan/portal.h"
#include "ckan/values.h"
#include "publicdata/transport.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::ckan {
namespace {

using encerr::Error;

// All failures about the portal's shape share the code invalid_ckan and differ only in their
// message.
Error InvalidPortalURL() {
  return Error::New("invalid_ckan", "The CKAN portal URL is not valid.");
}
Error NotCKAN() {
  return Error::New("invalid_ckan", "This URL does not appear to be a CKAN Action API.");
}
Error NotJSONAnswer() { return Error::New("invalid_ckan", "The server did not return JSON."); }
Error Malformed(std::string message) { return Error::New("invalid_ckan", std::move(message)); }
Error AccessDenied() {
  return Error::New("ckan_access_denied", "The CKAN portal rejected the request.");
}
Error AuthFailed() { return Error::New("ckan_auth_failed", "CKAN authentication failed."); }

// Built once and never freed, so the reference stays valid for every Transport built from it.
const publicdata::Wording& CKANWording() {
  static const publicdata::Wording* w = new publicdata::Wording{
      {"invalid_ckan", "The CKAN portal URL is not valid."},
      {"ckan_too_large", "The CKAN response exceeds the maximum allowed size."},
      {"ckan_timeout", "The CKAN portal timed out."},
      {"ckan_unreachable", "Could not connect to the CKAN portal."}};
  return *w;
}

void TrimTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

Result<security::URL> ParsePortal(std::string_view text) {
  auto parsed = security::ParseOutboundURL(text);
  // Any parse failure becomes the portal-URL error, hiding the parser's own code.
  if (!parsed) return Fail(InvalidPortalURL());
  return parsed;
}

Result<nlohmann::json> ParseJSONObject(std::string_view body) {
  // The first non-blank character picks the error: '[' means a JSON array, and anything other than
  // '{' is not JSON at all, e.g. an HTML page.
  std::string_view t = strx::TrimSpace(body);
  if (t.empty()) return Fail(Malformed("The CKAN JSON could not be parsed."));
  if (t.front() == '[') return Fail(Malformed("The CKAN response is not a JSON object."));
  if (t.front() != '{') return Fail(NotJSONAnswer());
  // Decoded with numbers kept as written, then refused unless it is an object.
  auto doc = DecodeKeepingNumbers(t);
  if (!doc || !doc->is_object()) return Fail(Malformed("The CKAN JSON could not be parsed."));
  return std::move(*doc);
}

Result<publicdata::Credentials> CredentialsOf(const Auth& auth) {
  publicdata::Credentials out;
  // The token is listed in secrets before the type is checked, so it is set even when auth is
  // none.
  out.secrets = {auth.token};
  std::string type = strx::Lower(strx::TrimSpace(auth.type));
  // Blank or "none" means no credential headers are sent.
  if (type.empty() || type == "none") return out;
  if (type != "api_token") {
    return Fail(Error::New("invalid_parameter", "Authentication must be None or CKAN API token.",
                           {{"auth_type", auth.type}}));
  }
  std::string token = strx::Trim(auth.token);
  if (token.empty()) return Fail(Error::New("invalid_source", "A CKAN API token is required."));
  // The token is validated as a header value before it goes into either header.
  MIRELO_RETURN_IF_ERROR(httpc::ValidateHeader("X-CKAN-API-Key", token));
  // Portals differ in which header they read; the bare token goes in both.
  out.headers.push_back({"Authorization", token});
  out.headers.push_back({"X-CKAN-API-Key", token});
  return out;
}

struct Trip {
  std::optional<nlohmann::json> doc;
  int status = 0;
};

// One request and its verdict. The status comes back with a failure.
Result<nlohmann::json> RoundTrip(const Client& client, const ctx::Context& c,
                                 const std::string& method, const std::string& url,
                                 const std::string& body, int* status) {
  *status = 0;
  // *status was zeroed above, so a failure before any answer reports 0, which Action does not
  // treat as a 405.
  auto parsed = security::ParseOutboundURL(url);
  if (!parsed) {
    // Only an invalid_url failure is renamed; other refusals of the outbound URL keep their own
    // code.
    if (encerr::HasCode(parsed.error(), "invalid_url")) return Fail(InvalidPortalURL());
    return Fail(parsed.error());
  }
  MIRELO_ASSIGN_OR_RETURN(publicdata::Credentials creds, CredentialsOf(client.auth));
  publicdata::Settings s;
  s.root = client.url;
  s.allow_private = client.allow_private;
  s.max_bytes = client.max_bytes;
  s.connect_timeout = client.connect_timeout;
  s.header_timeout = client.header_timeout;
  s.max_redirects = client.max_redirects;
  s.lookup = client.lookup;
  s.guard = client.guard;
  // Each request gets a new transport carrying the client's limits and the credential headers.
  publicdata::Transport transport(std::move(s), CKANWording(), std::move(creds));
  publicdata::Call call;
  call.method = method;
  call.url = parsed->String();
  call.accept = "application/json";
  call.body = body;
  MIRELO_ASSIGN_OR_RETURN(publicdata::Answer answer, transport.Do(c, call));
  *status = answer.status;

  auto doc = ParseJSONObject(answer.body);
  // An explicit "success": false wins over any HTTP status, so a 200 with a failure body is still
  // an error.
  if (doc && Member(*doc, "success").is_boolean() && !Member(*doc, "success").get<bool>()) {
    return Fail(CKANAPIError(*doc));
  }
  bool with_success = doc && doc->contains("success");
  int st = answer.status;
  bool html = publicdata::LooksLikeHTML(answer.body);
  // On 2xx, a JSON object is returned; otherwise HTML that does not also look like JSON means not
  // CKAN, and JSON-looking text keeps its parse error.
  if (st >= 200 && st <= 299) {
    if (doc) return std::move(*doc);
    if (html && !publicdata::LooksLikeJSON(answer.body)) return Fail(NotCKAN());
    if (publicdata::LooksLikeJSON(answer.body)) return Fail(doc.error());
    return Fail(NotJSONAnswer());
  }
  if (st == 401) return Fail(AuthFailed());
  if (st == 403) return Fail(AccessDenied());
  // A 404 with a success field is CKAN reporting that something is missing; a bare 404 means the
  // path is not an Action API.
  if (st == 404) {
    if (with_success) {
      return Fail(Error::New("ckan_not_found", "The requested CKAN resource was not found."));
    }
    return Fail(NotCKAN());
  }
  // Without a success field, a 405 is reported as not CKAN; Action sees status 405 first and
  // retries as a POST.
  if (st == 405) return Fail(with_success ? CKANAPIError(*doc) : NotCKAN());
  if (st == 408 || st == 504) return Fail(CKANWording().timeout.Make());
  // Past the known codes, a CKAN-shaped body is preferred, then HTML, then 5xx; e.g. a 502 HTML
  // page is not CKAN, while a 502 with plain text is unreachable.
  if (with_success) return Fail(CKANAPIError(*doc));
  if (html) return Fail(NotCKAN());
  if (st >= 500) return Fail(Error::New("ckan_unreachable", "The CKAN Action API is unavailable."));
  if (doc) return Fail(NotCKAN());
  // Anything left, e.g. a 400 with a plain-text body, counts as access denied.
  return Fail(AccessDenied());
}

Result<nlohmann::json> ParseActionResult(const nlohmann::json& obj) {
  // Requires the CKAN envelope: success must be a boolean, and when it is true a result member
  // must be present.
  if (!obj.is_object() || !obj.contains("success")) return Fail(NotCKAN());
  const auto& success = obj["success"];
  if (!success.is_boolean()) return Fail(Malformed("The CKAN response is not valid."));
  if (!success.get<bool>()) return Fail(CKANAPIError(obj));
  if (!obj.contains("result")) return Fail(Malformed("The CKAN response is missing a result."));
  return obj["result"];
}

nlohmann::json ToJSONValue(const Param& p) {
  // Integers go into the POST body as JSON numbers and text as strings, even when the text is
  // empty.
  if (p.number) return *p.number;
  return p.text;
}

}  // namespace

Result<std::string> ActionBase(std::string_view text) {
  MIRELO_ASSIGN_OR_RETURN(security::URL u, ParsePortal(text));
  security::URL root = PortalRoot(std::move(u));
  // Trailing slashes are trimmed so the path never doubles, e.g. a root path "/" becomes
  // "/api/3/action".
  TrimTrailingSlashes(root.path);
  root.path += "/api/3/action";
  return root.String();
}

Result<std::string> ActionURL(std::string_view base, std::string_view name) {
  // Slashes around the name are removed, so "/package_show/" and "package_show" give the same URL.
  std::string n(strx::TrimAny(strx::TrimSpace(name), "/"));
  auto parsed = security::ParseURL(base);
  if (n.empty() || !parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return Fail(InvalidPortalURL());
  }
  security::URL u = *parsed;
  // The base's query and fragment are dropped so they never carry over into an action URL, and
  // raw_path is cleared because path changes below.
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  u.raw_path.clear();
  TrimTrailingSlashes(u.path);
  u.path += "/" + n;
  return u.String();
}

Result<std::string> DumpURL(std::string_view portal, std::string_view resource_id) {
  std::string id = strx::Trim(resource_id);
  // A blank resource id is reported as a missing resource, not as a bad URL.
  if (id.empty()) {
    return Fail(Error::New("ckan_not_found", "The selected resource is no longer available."));
  }
  auto parsed = security::ParseURL(strx::TrimSpace(portal));
  // Only http or https portals with a host are accepted.
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail(InvalidPortalURL());
  }
  security::URL root = PortalRoot(*parsed);
  // Both forms of the path are set: path gets the id as given, and raw_path gets it escaped, so an
  // id with a slash or space stays a single segment.
  std::string escaped = root.EscapedPath();
  TrimTrailingSlashes(escaped);
  root.path += "/datastore/dump/" + id;
  root.raw_path = escaped + "/datastore/dump/" + security::PathEscape(id);
  return root.String();
}

std::string EncodeActionQuery(const std::map<std::string, Param>& params) {
  security::QueryValues values;
  for (const auto& [key, p] : params) {
    // Numbers are written in decimal, and empty text is skipped, so an empty parameter is left out
    // of the GET but still sent in a POST body.
    std::string text = p.number ? std::to_string(*p.number) : p.text;
    if (!text.empty()) values[key] = {text};
  }
  return security::EncodeQuery(values);
}

std::string SanitizeCKANMessage(std::string_view message) {
  std::string m = strx::Trim(message);
  if (m.empty()) return "";
  std::string lower = strx::Lower(m);
  // Known phrases are replaced by fixed messages before any truncation.
  if (lower.find("access denied") != std::string::npos) return "CKAN authentication failed.";
  if (lower.find("validation") != std::string::npos) return "The CKAN portal rejected the request.";
  // A message longer than 180 bytes is cut and ends with an ellipsis.
  if (m.size() > 180) m = strx::Trim(std::string_view(m).substr(0, 180)) + "…";
  // Newlines, a traceback or a brace point to raw server output, which is replaced by a generic
  // refusal.
  if (m.find('\n') != std::string::npos || m.find('\r') != std::string::npos ||
      m.find("Traceback") != std::string::npos || m.find('{') != std::string::npos) {
    return "The CKAN portal rejected the request.";
  }
  return m;
}

Error CKANAPIError(const nlohmann::json& obj) {
  std::string message, type;
  // The message comes from error.message, then error.name, then the error value itself, e.g.
  // {"error":"Not found"} yields "Not found".
  const nlohmann::json& err = Member(obj, "error");
  if (err.is_object()) {
    message = AsString(Member(err, "message"));
    if (message.empty()) message = AsString(Member(err, "name"));
    type = AsString(Member(err, "__type"));
  }
  if (message.empty()) message = AsString(err);
  std::string lt = strx::Lower(type), lm = strx::Lower(message);
  auto has = [&](std::string_view w) {
    return lt.find(w) != std::string::npos || lm.find(w) != std::string::npos;
  };
  // Matching looks in both the type and the message, lower-cased, and not-found is checked before
  // authorization.
  if (has("not found")) return Error::New("ckan_not_found", "Dataset was not found.");
  if (has("authorization") || has("not authorized")) return AuthFailed();
  std::string safe = SanitizeCKANMessage(message);
  // A message that is empty or trims to nothing falls back to the generic refusal.
  if (safe.empty()) return AccessDenied();
  return Error::New("ckan_access_denied", std::move(safe));
}

Status Client::EnsureEndpoint() {
  // The root and base are computed once; later calls reuse them, so changing url afterwards has no
  // effect.
  if (!action_base_.empty() && !portal_url_.empty()) return Ok();
  MIRELO_ASSIGN_OR_RETURN(std::string root, NormalizePortalURL(url));
  // Both values are computed before either is stored, so a failure leaves nothing cached and the
  // next call tries again.
  MIRELO_ASSIGN_OR_RETURN(std::string base, ActionBase(url));
  portal_url_ = std::move(root);
  action_base_ = std::move(base);
  return Ok();
}

Result<nlohmann::json> Client::Action(const ctx::Context& c, std::string_view name,
                                      const std::map<std::string, Param>& params) {
  MIRELO_RETURN_IF_ERROR(EnsureEndpoint());
  MIRELO_ASSIGN_OR_RETURN(std::string target, ActionURL(action_base_, name));
  std::string query = EncodeActionQuery(params);
  int status = 0;
  // The parameters go in the query for the GET; a 405 triggers one retry as a POST that sends them
  // as a JSON object.
  auto got = RoundTrip(*this, c, "GET", query.empty() ? target : target + "?" + query, "", &status);
  if (status == 405) {
    nlohmann::json body = nlohmann::json::object();
    for (const auto& [key, p] : params) body[key] = ToJSONValue(p);
    // The POST's result replaces the GET's, including its error.
    got = RoundTrip(*this, c, "POST", target, body.dump(), &status);
  }
  if (!got) return Fail(got.error());
  // The envelope is unwrapped only when the round trip succeeded.
  return ParseActionResult(*got);
}

}  // namespace mirelo::ckan
