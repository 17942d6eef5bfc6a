/*
 * Parses, checks and normalises the "url" and "http" source kinds, and turns stored definitions
 * back into a download address or an importer request. For "http", ReadHTTPInput takes the fields
 * and the inline credentials out of the configuration text. NormalizeHTTP then checks and
 * canonicalises method, address, authentication, pair lists and body, moving the chosen credential
 * into Secrets. WriteHTTPConfig writes the credential-free result. ImportHTTP repeats the read and
 * normalise steps on a stored configuration with the stored credential substituted, so the rules
 * at save time and at import time are the same code.
 */
#include "source/url_http.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "importers/naming.h"
#include "jsonx/marshal.h"
#include "security/guard.h"
#include "source/config.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

constexpr std::string_view kURLMessage = "URL source configuration is not valid JSON.";
constexpr std::string_view kHTTPMessage = "HTTP/API source configuration is not valid JSON.";
// The cap applies to the raw list before blank keys are dropped, so 33 entries are refused even
// when some of them are blank.
constexpr size_t kMaxPairs = 32;

// The message a service address given as a "url" source is refused with;
// it points the user at the kind that reads such a service.
std::string URLServiceMessage(std::string_view kind) {
  // Any kind other than featureserver or mapserver gets the WFS/OGC message.
  if (kind == "featureserver") {
    return "This URL is an ArcGIS FeatureServer, not a downloadable file. Save it as a "
           "FeatureServer source.";
  }
  if (kind == "mapserver") return "This URL is an ArcGIS MapServer, not a downloadable file.";
  return "This URL is a WFS or OGC API Features service, not a downloadable file. Use the OGC "
         "Features source.";
}

// A list of {key, value} objects; a null element is a pair with blank key.
Status ReadPairs(const ConfigReader& in, std::string_view key, std::vector<HTTPPair>* out) {
  // A missing or null list leaves *out unchanged. The list is built locally and assigned only at
  // the end, so a failure partway leaves *out untouched.
  const nlohmann::json* v = jsonx::FindFold(in.json(), key);
  if (v == nullptr || v->is_null()) return Ok();
  auto invalid = [] { return Fail(InvalidSource(std::string(kHTTPMessage))); };
  if (!v->is_array()) return invalid();
  std::vector<HTTPPair> list;
  for (const nlohmann::json& item : *v) {
    HTTPPair pair;
    // A null element becomes a pair with an empty key and value, which NormalizeHTTPPairs later
    // drops because its key is blank.
    if (!item.is_null()) {
      if (!item.is_object()) return invalid();
      // "key" and "value" are looked up without regard to case; a missing or null one stays empty,
      // and a non-string one makes the whole configuration unreadable.
      for (auto [name, field] : {std::pair{"key", &pair.key}, std::pair{"value", &pair.value}}) {
        const nlohmann::json* f = jsonx::FindFold(item, name);
        if (f == nullptr || f->is_null()) continue;
        if (!f->is_string()) return invalid();
        *field = f->get<std::string>();
      }
    }
    list.push_back(std::move(pair));
  }
  *out = std::move(list);
  return Ok();
}

std::string PairsJSON(const std::vector<HTTPPair>& list) {
  // An empty list gives empty text, and the writer then leaves the key out, as the tests' expected
  // configurations show. Values are escaped as they are, with no trimming.
  if (list.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"key\":");
    jsonx::AppendString(out, list[i].key);
    out.append(",\"value\":");
    jsonx::AppendString(out, list[i].value);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

bool HasKeyFold(const std::vector<HTTPPair>& list, std::string_view key) {
  for (const HTTPPair& p : list) {
    // Case-insensitive, so a name "X-API-Key" matches a stored key "x-api-key".
    if (strx::EqualFold(p.key, key)) return true;
  }
  return false;
}

}  // namespace

// Only the three inline credentials are wiped; config never holds a credential.
HTTPInput::~HTTPInput() {
  WipeText(token);
  WipeText(password);
  WipeText(api_key);
}

std::string FirstCredential(std::string_view a, std::string_view b, std::string_view c) {
  // The order of the arguments is the priority: ("  ", " k ", "p") gives "k", because an all-space
  // value counts as blank.
  for (std::string_view v : {a, b, c}) {
    std::string_view t = strx::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

Result<std::string> NormalizeURL(std::string_view text) {
  // Parse errors from ParseHTTPURL, such as an empty address or a non-http scheme, pass through
  // unchanged.
  MIRELO_ASSIGN_OR_RETURN(security::URL u, security::ParseHTTPURL(text));
  // ServiceKind inspects the parsed address; any non-empty kind refuses it with
  // unsupported_source, with the kind in the details.
  if (std::string kind = importers::ServiceKind(&u); !kind.empty()) {
    return Fail(Error::New("unsupported_source", URLServiceMessage(kind), {{"kind", kind}}));
  }
  return u.String();
}

// Only "url" is read, so extra keys and inline credentials are dropped rather than moved into
// Secrets.
Result<Parsed> ParseURLKind(std::string_view configuration, const KindFlags&) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kURLMessage)));
  std::string url;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &url));
  MIRELO_ASSIGN_OR_RETURN(std::string normalized, NormalizeURL(url));
  Parsed out;
  out.spec.type = "url";
  out.spec.configuration = ConfigWriter().Add("url", normalized, false).Build();
  return out;
}

// The stored address is normalised again, so an address that now counts as a service is refused at
// import time as well.
Result<std::string> ImportURL(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kURLMessage)));
  std::string url;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &url));
  return NormalizeURL(url);
}

Result<std::vector<HTTPPair>> NormalizeHTTPPairs(const std::vector<HTTPPair>& list,
                                                 std::string_view label) {
  std::vector<HTTPPair> out;
  if (list.empty()) return out;
  // The label is lower-cased into the message: "Query parameter" gives "Too many query
  // parameters."
  if (list.size() > kMaxPairs) return Fail(InvalidParameter("Too many " + strx::Lower(label) + "s."));
  std::set<std::string> seen;
  for (const HTTPPair& p : list) {
    std::string key = strx::Trim(p.key);
    if (key.empty()) continue;
    // Uniqueness is checked on the trimmed, lower-cased key. The details name the trimmed key in
    // its own case, so " Accept " followed by "accept" reports "accept".
    if (!seen.insert(strx::Lower(key)).second) {
      return Fail(InvalidParameter(std::string(label) + " names must be unique.", {{"key", key}}));
    }
    // Only the key is trimmed; the value is kept exactly as sent, so " 1 " stays " 1 ".
    out.push_back({std::move(key), p.value});
  }
  return out;
}

Status ValidateStoredHeaderName(std::string_view raw) {
  static constexpr std::array<std::string_view, 11> kRefused = {
      "te",      "host",           "cookie",            "trailer",
      "upgrade", "connection",     "keep-alive",        "content-length",
      "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
  std::string_view name = strx::TrimSpace(raw);
  // Length and byte checks apply after trimming: 128 bytes pass and 129 fail.
  bool valid = !name.empty() && name.size() <= 128;
  // Bytes 33 to 127 other than ':' pass. This excludes spaces and controls, and any byte of 128 or
  // above refuses UTF-8 names such as "Café".
  for (unsigned char c : name) valid = valid && c >= 33 && c <= 127 && c != ':';
  if (!valid) return Fail(InvalidParameter("A header name is not valid."));
  // The refused list is matched on the lower-cased name, so "COOKIE" is refused.
  std::string lower = strx::Lower(name);
  for (std::string_view refused : kRefused) {
    if (lower == refused) {
      return Fail(InvalidParameter("That header cannot be set.", {{"header", std::string(name)}}));
    }
  }
  return Ok();
}

Result<std::vector<HTTPPair>> NormalizeHTTPHeaders(const std::vector<HTTPPair>& list) {
  MIRELO_ASSIGN_OR_RETURN(std::vector<HTTPPair> headers, NormalizeHTTPPairs(list, "Header"));
  for (const HTTPPair& h : headers) {
    // Authorization is checked before the name rules so that it gets its own message, pointing to
    // the authentication fields.
    if (strx::EqualFold(h.key, "Authorization")) {
      return Fail(InvalidParameter("Do not set Authorization in headers. Use Authentication instead."));
    }
    MIRELO_RETURN_IF_ERROR(ValidateStoredHeaderName(h.key));
  }
  return headers;
}

Status NormalizeWebAuthType(WebAuth* auth) {
  // Trimmed and lower-cased, so " Bearer " becomes "bearer"; auth is written only on success,
  // which lets the refusal details show the value as sent.
  std::string type = strx::Lower(strx::TrimSpace(auth->auth_type));
  if (type.empty()) type = "none";
  if (type != "none" && type != "basic" && type != "bearer" && type != "api_key") {
    return Fail(InvalidParameter("Authentication must be None, Bearer Token, API Key, or Basic Authentication.",
                      {{"auth_type", auth->auth_type}}));
  }
  auth->auth_type = std::move(type);
  return Ok();
}

encerr::Error MissingWebCredential(std::string_view auth_type) {
  if (auth_type == "bearer") return InvalidSource("A bearer token is required.");
  if (auth_type == "api_key") return InvalidSource("An API key is required.");
  return InvalidSource("A password is required.");
}

// Expects auth_type already normalised by NormalizeWebAuthType. `type` refers to that field, which
// this function never changes.
Status NormalizeWebAuthFields(WebAuth* auth, std::string* credential, bool require_secrets,
                              const std::vector<HTTPPair>* query,
                              const std::vector<HTTPPair>* headers) {
  const std::string& type = auth->auth_type;
  if (type != "basic") auth->username.clear();
  // The API-key fields are moved out and cleared, so they survive only when the type is api_key
  // and are written back below.
  std::string api_key_name = std::move(auth->api_key_name);
  std::string api_key_in = std::move(auth->api_key_in);
  auth->api_key_name.clear();
  auth->api_key_in.clear();
  // With no authentication any credential is dropped, so a token sent with "none" is not kept.
  if (type == "none") {
    credential->clear();
    return Ok();
  }
  if (type == "basic") {
    // A username is required for basic even when secrets are not required.
    auth->username = strx::Trim(auth->username);
    if (auth->username.empty()) {
      return Fail(InvalidSource("A username is required for Basic authentication."));
    }
  } else if (type == "api_key") {
    std::string place = strx::Lower(strx::TrimSpace(api_key_in));
    if (place.empty()) place = "header";
    if (place != "header" && place != "query") {
      return Fail(InvalidParameter("API key must be sent in a header or query parameter.",
                        {{"api_key_in", api_key_in}}));
    }
    std::string name = strx::Trim(api_key_name);
    // Defaults: place "header" and name "X-API-Key". An empty api_key_in with an empty name gives
    // the header X-API-Key.
    if (name.empty()) name = "X-API-Key";
    if (strx::EqualFold(name, "Authorization")) {
      return Fail(
          InvalidParameter("Do not set Authorization in headers. Use Bearer Token authentication instead."));
    }
    // Only a header-placed name must pass the stored-header rules, so "Host" is refused there but
    // would be accepted as a query name.
    if (place == "header") MIRELO_RETURN_IF_ERROR(ValidateStoredHeaderName(name));
    // Duplicates are checked only against the list for the chosen place: the default header name
    // does not clash with a query key "x-api-key".
    if (place == "query" && query != nullptr && HasKeyFold(*query, name)) {
      return Fail(InvalidParameter("That query parameter is already set. Do not duplicate the API key "
                        "parameter.",
                        {{"key", name}}));
    }
    if (place == "header" && headers != nullptr && HasKeyFold(*headers, name)) {
      return Fail(InvalidParameter("That header is already set. Do not duplicate the API key header.",
                        {{"header", name}}));
    }
    auth->api_key_name = std::move(name);
    auth->api_key_in = std::move(place);
  }
  // Every other check runs first, so a missing credential is reported only when the rest is valid.
  if (require_secrets && credential->empty()) return Fail(MissingWebCredential(type));
  return Ok();
}

Result<HTTPInput> ReadHTTPInput(std::string_view configuration) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kHTTPMessage)));
  HTTPInput input;
  HTTPConfig& c = input.config;
  // The credentials are read into the input itself, so its destructor wipes them whichever way the
  // call ends.
  for (auto [key, field] : {std::pair{"method", &c.method}, std::pair{"url", &c.url},
                            std::pair{"auth_type", &c.auth_type},
                            std::pair{"username", &c.username},
                            std::pair{"api_key_name", &c.api_key_name},
                            std::pair{"api_key_in", &c.api_key_in},
                            std::pair{"body_type", &c.body_type},
                            std::pair{"json_body", &c.json_body}, std::pair{"token", &input.token},
                            std::pair{"password", &input.password},
                            std::pair{"api_key", &input.api_key}}) {
    MIRELO_RETURN_IF_ERROR(in.Get(key, field));
  }
  MIRELO_RETURN_IF_ERROR(ReadPairs(in, "query", &c.query));
  MIRELO_RETURN_IF_ERROR(ReadPairs(in, "headers", &c.headers));
  MIRELO_RETURN_IF_ERROR(ReadPairs(in, "form", &c.form));
  return input;
}

Result<HTTPConfig> NormalizeHTTP(const HTTPInput& input, bool require_secrets, Secrets* secrets) {
  *secrets = Secrets();
  const HTTPConfig& in = input.config;
  HTTPConfig out;
  // The outbound parser is stricter than the "url" kind's: the tests show it refusing credentials
  // in the address.
  MIRELO_ASSIGN_OR_RETURN(security::URL u, security::ParseOutboundURL(in.url));
  out.url = u.String();

  // Trimmed and upper-cased: " post " becomes "POST".
  out.method = strx::Upper(strx::TrimSpace(in.method));
  if (out.method.empty()) out.method = "GET";
  if (out.method != "GET" && out.method != "POST") {
    return Fail(InvalidParameter("HTTP/API supports GET and POST.", {{"method", in.method}}));
  }

  // Only the authentication fields are copied; the credential stays separate.
  WebAuth auth{in.auth_type, in.username, in.api_key_name, in.api_key_in};
  MIRELO_RETURN_IF_ERROR(NormalizeWebAuthType(&auth));
  MIRELO_ASSIGN_OR_RETURN(out.query, NormalizeHTTPPairs(in.query, "Query parameter"));
  MIRELO_ASSIGN_OR_RETURN(out.headers, NormalizeHTTPHeaders(in.headers));
  // The token takes priority over the API key, and the API key over the password, so a token and a
  // password together keep the token.
  std::string credential = FirstCredential(input.token, input.api_key, input.password);
  MIRELO_RETURN_IF_ERROR(
      NormalizeWebAuthFields(&auth, &credential, require_secrets, &out.query, &out.headers));
  out.auth_type = std::move(auth.auth_type);
  out.username = std::move(auth.username);
  out.api_key_name = std::move(auth.api_key_name);
  out.api_key_in = std::move(auth.api_key_in);

  // The body fields are written only for POST; a GET drops body_type, json_body and form, even
  // invalid ones.
  if (out.method == "POST") {
    out.body_type = strx::Lower(strx::TrimSpace(in.body_type));
    if (out.body_type.empty()) out.body_type = "json";
    if (out.body_type != "json" && out.body_type != "form") {
      return Fail(InvalidParameter("Body type must be JSON or Form.", {{"body_type", in.body_type}}));
    }
    if (out.body_type == "form") {
      // For a form body json_body is dropped, and for a JSON body the form list is dropped, so
      // only one body is ever written.
      MIRELO_ASSIGN_OR_RETURN(out.form, NormalizeHTTPPairs(in.form, "Form field"));
    } else {
      // A trimmed blank body is allowed and left out. A non-empty body must be valid JSON, checked
      // without building it.
      out.json_body = strx::Trim(in.json_body);
      if (!out.json_body.empty() && !nlohmann::json::accept(out.json_body)) {
        return Fail(InvalidParameter("The JSON request body is not valid."));
      }
    }
  }
  // The credential is moved only after every check passed. For "none" it was already cleared, so
  // secrets stays empty.
  secrets->password = std::move(credential);
  return out;
}

// The keys follow HTTPConfig's field order. The empty optional strings and lists are left out, as
// the tests' expected configurations show.
std::string WriteHTTPConfig(const HTTPConfig& c) {
  return ConfigWriter()
      .Add("method", c.method, false)
      .Add("url", c.url, false)
      .Add("auth_type", c.auth_type, false)
      .Add("username", c.username)
      .Add("api_key_name", c.api_key_name)
      .Add("api_key_in", c.api_key_in)
      .AddRaw("query", PairsJSON(c.query))
      .AddRaw("headers", PairsJSON(c.headers))
      .Add("body_type", c.body_type)
      .Add("json_body", c.json_body)
      .AddRaw("form", PairsJSON(c.form))
      .Build();
}

Result<Parsed> ParseHTTPKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(HTTPInput input, ReadHTTPInput(configuration));
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(HTTPConfig config,
                          NormalizeHTTP(input, flags.require_secrets, &out.secrets));
  out.spec.type = "http";
  out.spec.configuration = WriteHTTPConfig(config);
  return out;
}

bool HTTPAuthRequiresSecret(std::string_view configuration) {
  auto in = ConfigReader::Read(configuration, std::string(kHTTPMessage));
  std::string auth_type;
  // An unreadable configuration or an unreadable auth_type counts as needing no secret.
  if (!in || !in->Get("auth_type", &auth_type)) return false;
  std::string type = strx::Lower(strx::TrimSpace(auth_type));
  return type == "basic" || type == "bearer" || type == "api_key";
}

Result<Secrets> NormalizeHTTPSecrets(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kHTTPMessage)));
  std::string auth_type;
  MIRELO_RETURN_IF_ERROR(in.Get("auth_type", &auth_type));
  Secrets kept;
  std::string type = strx::Lower(strx::TrimSpace(auth_type));
  // Any other type, including an unknown one, keeps nothing, so a stored password for a "none"
  // source is discarded.
  if (type != "basic" && type != "bearer" && type != "api_key") return kept;
  // Only the trimmed password is kept; access_key and the other fields are dropped.
  kept.password = strx::Trim(secrets.password);
  if (kept.password.empty()) return Fail(MissingWebCredential(type));
  return kept;
}

Result<importers::HTTPRequest> ImportHTTP(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(HTTPInput input, ReadHTTPInput(spec.configuration));
  // Inline credentials in the stored text are cleared, so only the stored password is used, and it
  // takes the lowest-priority slot.
  input.token.clear();
  input.api_key.clear();
  input.password = secrets.password;
  Secrets split;
  // Run without requiring secrets, so a missing credential does not fail here. The copy of the
  // credential it puts in split is unused and is wiped at once.
  MIRELO_ASSIGN_OR_RETURN(HTTPConfig c, NormalizeHTTP(input, false, &split));
  split.Clear();
  // When the type needs a credential and the stored one is blank, this path produces the
  // type-specific "required" refusal.
  if (HTTPAuthRequiresSecret(spec.configuration) && strx::TrimSpace(secrets.password).empty()) {
    auto checked = NormalizeHTTPSecrets(spec, secrets);
    if (!checked) return Fail(checked.error());
  }
  importers::HTTPRequest req;
  req.method = std::move(c.method);
  req.url = std::move(c.url);
  req.headers = std::move(c.headers);
  req.query = std::move(c.query);
  req.auth_type = std::move(c.auth_type);
  req.username = std::move(c.username);
  // With no authentication the stored password is not attached to the request.
  if (req.auth_type != "none") req.password = secrets.password;
  req.api_key_name = std::move(c.api_key_name);
  req.api_key_in = std::move(c.api_key_in);
  req.body_type = std::move(c.body_type);
  req.json_body = std::move(c.json_body);
  req.form = std::move(c.form);
  return req;
}

}  // namespace mirelo::source
