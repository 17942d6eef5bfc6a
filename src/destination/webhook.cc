/*
 * Decodes, checks and uses webhook destination settings. ReadConfig turns the raw JSON into a
 * WebhookInput, reading credentials only when asked. Normalize then checks the URL, method, auth
 * and header names and, when a run target is required, the body format, field name, timeout and
 * success codes, moving the chosen secret and header values into Secrets. ParseWebhook joins the
 * two, clears the leftover credentials and re-serialises the result with WebhookConfigJSON.
 * WebhookConnectionConfig runs a stored configuration back through that parse without secrets or
 * target. DeliverWebhook streams a converted file to the stored URL, and ProbeWebhook sends a
 * fixed JSON body; both pass HTTP errors through SanitizeError together with the secrets.
 */
#include "destination/webhook.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "destination/sanitize.h"
#include "encerr/error.h"
#include "httpc/body.h"
#include "httpc/client.h"
#include "httpout/client.h"
#include "security/guard.h"
#include "source/config.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// The single message for any decoding or type failure in a webhook configuration.
constexpr char kBadJSON[] = "Webhook destination configuration is not valid JSON.";
constexpr char kUnreachable[] = "The webhook could not be reached.";
// The probe body. Its length is taken from this view, so editing the text keeps content_length
// right.
constexpr std::string_view kTestBody = R"({"source":"quarvel","message":"Quarvel webhook test"})";
// Counted over distinct accepted names, so a 21st name is refused.
constexpr int kMaxHeaders = 20;
// Used when the stored timeout is 0, meaning none was chosen, and always for probes.
constexpr int64_t kDefaultTimeoutSeconds = 120;

// A refusal of a shared rule re-issued under this kind's code.
encerr::Error Recode(const encerr::Error& err, const char* fallback) {
  // An error that encerr::As does not recognise is replaced by the fallback text. A recognised one
  // keeps its message and any details, but is reissued through InvalidDestination.
  auto coded = encerr::As(err);
  if (!coded) return InvalidDestination(fallback);
  if (coded->has_details()) return InvalidDestination(coded->message(), coded->details());
  return InvalidDestination(coded->message());
}

// Decoded fields before normalisation. Password, token and headers are filled only when ReadConfig
// is asked for credentials.
struct WebhookInput {
  WebhookConfig config;
  std::string password;
  std::string token;
  std::map<std::string, std::string> headers;
};

// success_codes and headers are read as raw JSON and checked here by hand. An absent key or a
// literal null leaves them empty; a non-array, a non-integer code, a non-object header map or a
// non-string header value gives kBadJSON. With credentials false, reading stops before the
// password.
Status ReadConfig(std::string_view data, WebhookInput* in, bool credentials) {
  MIRELO_ASSIGN_OR_RETURN(source::ConfigReader r, source::ConfigReader::Read(data, kBadJSON));
  WebhookConfig& c = in->config;
  auto bad = [] { return Fail(InvalidDestination(kBadJSON)); };
  auto read = [&]() -> Status {
    MIRELO_RETURN_IF_ERROR(r.Get("url", &c.url));
    MIRELO_RETURN_IF_ERROR(r.Get("method", &c.method));
    MIRELO_RETURN_IF_ERROR(r.Get("auth_type", &c.auth_type));
    MIRELO_RETURN_IF_ERROR(r.Get("username", &c.username));
    MIRELO_RETURN_IF_ERROR(r.Get("header_names", &c.header_names));
    MIRELO_RETURN_IF_ERROR(r.Get("format", &c.format));
    MIRELO_RETURN_IF_ERROR(r.Get("field_name", &c.field_name));
    MIRELO_RETURN_IF_ERROR(r.Get("timeout_seconds", &c.timeout_seconds));
    std::string raw;
    MIRELO_RETURN_IF_ERROR(r.GetRaw("success_codes", &raw));
    if (!raw.empty() && raw != "null") {
      json codes = json::parse(raw, nullptr, false);
      if (!codes.is_array()) return bad();
      for (const json& v : codes) {
        // Only integer JSON numbers pass, so 200.0 or "200" fails the whole configuration.
        if (!v.is_number_integer()) return bad();
        c.success_codes.push_back(v.get<int64_t>());
      }
    }
    if (!credentials) return Ok();
    MIRELO_RETURN_IF_ERROR(r.Get("password", &in->password));
    MIRELO_RETURN_IF_ERROR(r.Get("token", &in->token));
    raw.clear();
    MIRELO_RETURN_IF_ERROR(r.GetRaw("headers", &raw));
    if (!raw.empty() && raw != "null") {
      json headers = json::parse(raw, nullptr, false);
      if (!headers.is_object()) return bad();
      for (const auto& [name, value] : headers.items()) {
        // A null header value is skipped, so that name later counts as having no value.
        if (value.is_null()) continue;
        if (!value.is_string()) return bad();
        in->headers[name] = value.get<std::string>();
      }
    }
    return Ok();
  };
  // Coded errors from the reader, such as a field of the wrong type, all collapse into kBadJSON.
  // An uncoded error is returned as it came.
  if (auto st = read(); !st) {
    if (encerr::As(st.error())) return Fail(InvalidDestination(kBadJSON));
    return st;
  }
  return Ok();
}

// The value of a header name: exactly that name, else its lower-cased form.
const std::string* FindHeader(const std::map<std::string, std::string>& values,
                              const std::string& name) {
  // The lookup is one-way. A map keyed "x-api-key" serves the name "X-Api-Key", but a map keyed
  // "X-Api-Key" is not found for "x-api-key".
  if (auto it = values.find(name); it != values.end()) return &it->second;
  if (auto it = values.find(strx::Lower(name)); it != values.end()) return &it->second;
  return nullptr;
}

// With declared names, each one is looked up as written and then trimmed. With none, every map
// entry is taken, so the names follow the map's sorted key order. Names are trimmed, blank ones
// are skipped, each must pass ValidateHeaderName, and duplicates are compared case-insensitively:
// " X-Key" and "x-key" together give "Header names must be unique.".
Status NormalizeHeaders(std::vector<std::string>& names,
                        const std::map<std::string, std::string>& values, bool require_secrets,
                        std::map<std::string, std::string>* kept) {
  std::vector<std::pair<std::string, const std::string*>> wanted;
  if (!names.empty()) {
    for (const std::string& n : names) {
      const std::string* v = FindHeader(values, n);
      if (v == nullptr) v = FindHeader(values, strx::Trim(n));
      wanted.emplace_back(n, v);
    }
  } else {
    for (const auto& [n, v] : values) wanted.emplace_back(n, &v);
  }
  std::vector<std::string> accepted;
  for (const auto& [raw, value] : wanted) {
    const std::string name = strx::Trim(raw);
    if (name.empty()) continue;
    if (auto st = httpout::ValidateHeaderName(name); !st) {
      return Fail(Recode(st.error(), "A header name is not valid."));
    }
    for (const std::string& a : accepted) {
      if (strx::EqualFold(a, name)) {
        return Fail(InvalidDestination("Header names must be unique.", json{{"header", name}}));
      }
    }
    if (static_cast<int>(accepted.size()) >= kMaxHeaders) {
      return Fail(InvalidDestination("Too many custom headers."));
    }
    accepted.push_back(name);
    // When secrets are not required, a name with a blank or missing value is still listed, so a
    // stored configuration can name headers whose values are supplied later.
    if (value != nullptr && !strx::IsBlank(*value)) {
      (*kept)[name] = *value;
    } else if (require_secrets) {
      return Fail(InvalidDestination("A header value is required.", json{{"header", name}}));
    }
  }
  // The caller's list becomes the trimmed, checked names in accepted order.
  names = std::move(accepted);
  return Ok();
}

// 1 to 128 bytes with no control characters.
bool ValidUsername(std::string_view u) {
  return !u.empty() && u.size() <= 128 && !strx::HasControlChar(u);
}

// 1 to 64 ASCII letters, digits, "_" or "-".
bool ValidFieldName(std::string_view f) {
  if (f.empty() || f.size() > 64) return false;
  return std::all_of(f.begin(), f.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// Checks run in a fixed order: URL, query string, method, auth, secret, headers, then the run
// fields. The first failure is the one reported.
mirelo::Result<WebhookConfig> Normalize(bool require_secrets, bool require_target,
                                        WebhookInput& in, Secrets* secrets) {
  WebhookConfig c = in.config;
  auto url = security::ParseOutboundURL(c.url);
  if (!url) return Fail(Recode(url.error(), "The webhook URL is not valid."));
  // Any query string is refused, whether or not it holds a key.
  if (!strx::IsBlank(url->raw_query)) {
    return Fail(InvalidDestination("Do not put API keys in the URL. Use authentication or headers."));
  }
  // " put " becomes "PUT", and an empty method becomes "POST".
  c.method = strx::Upper(strx::TrimSpace(c.method));
  if (c.method.empty()) c.method = "POST";
  if (c.method != "POST" && c.method != "PUT") {
    return Fail(InvalidDestination("Webhook method must be POST or PUT.", json{{"method", c.method}}));
  }
  // Auth values the normaliser does not know pass through unchanged. Every type except "basic"
  // drops the username.
  c.auth_type = NormalizeWebhookAuth(c.auth_type);
  if (c.auth_type == "basic") {
    c.username = strx::Trim(c.username);
    if (!ValidUsername(c.username)) {
      return Fail(InvalidDestination("A username is required for Basic authentication."));
    }
  } else {
    c.username.clear();
  }
  // A non-blank token wins and is trimmed; otherwise the password is taken as it is. Only "basic"
  // and "bearer" demand a secret, so other auth types pass without one.
  std::string secret = strx::IsBlank(in.token) ? in.password : strx::Trim(in.token);
  if (require_secrets && strx::IsBlank(secret)) {
    if (c.auth_type == "basic") return Fail(InvalidDestination("A password is required for Basic authentication."));
    if (c.auth_type == "bearer") return Fail(InvalidDestination("A bearer token is required."));
  }
  std::map<std::string, std::string> kept;
  MIRELO_RETURN_IF_ERROR(NormalizeHeaders(c.header_names, in.headers, require_secrets, &kept));
  // The URL is stored in the form ParseOutboundURL gives back.
  c.url = url->String();
  // Without a target, the run fields are cleared, so a connection-only configuration never carries
  // a format, timeout or codes.
  if (!require_target) {
    c.format.clear();
    c.field_name.clear();
    c.timeout_seconds = 0;
    c.success_codes.clear();
  } else {
    // A format the normaliser does not know, such as "geojson", is kept here and only refused by
    // DeliverWebhook.
    c.format = NormalizeWebhookFormat(c.format);
    if (c.format == "multipart") {
      c.field_name = strx::Trim(c.field_name);
      if (c.field_name.empty()) c.field_name = "file";
      if (!ValidFieldName(c.field_name)) return Fail(InvalidDestination("Multipart field name is not valid."));
    } else {
      c.field_name.clear();
    }
    // Zero or negative means no timeout was chosen, which becomes 120 seconds at delivery. Other
    // values are held to 5–600, so 1 becomes 5 and 3600 becomes 600.
    if (c.timeout_seconds <= 0) {
      c.timeout_seconds = 0;
    } else {
      c.timeout_seconds = std::clamp<int64_t>(c.timeout_seconds, 5, 600);
    }
    std::vector<int64_t> codes;
    // Each code must lie in 200–599. Repeats are dropped in first-seen order, so [201,200,201]
    // becomes [201,200].
    for (int64_t code : c.success_codes) {
      if (code < 200 || code > 599) {
        return Fail(InvalidDestination("Success codes must be HTTP status codes.", json{{"status", code}}));
      }
      if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    c.success_codes = std::move(codes);
  }
  // Secrets are written only after every check has passed. The password field holds whichever of
  // token or password was chosen.
  if (secrets != nullptr) {
    secrets->password = std::move(secret);
    if (!kept.empty()) secrets->headers = std::move(kept);
  }
  return c;
}

// Decodes the stored JSON without credentials and applies no normalisation.
mirelo::Result<WebhookConfig> StoredConfig(const Spec& spec) {
  WebhookInput in;
  MIRELO_RETURN_IF_ERROR(ReadConfig(spec.configuration, &in, false));
  return in.config;
}

// Only header names listed in the configuration are sent. Values come from the secrets through
// FindHeader, and empty values are left out.
httpout::Auth WebhookAuth(const WebhookConfig& c, const Secrets& secrets) {
  httpout::Auth auth;
  auth.type = c.auth_type;
  auth.username = c.username;
  auth.secret = secrets.password;
  for (const std::string& name : c.header_names) {
    const std::string* v = FindHeader(secrets.headers, name);
    if (v != nullptr && !v->empty()) auth.headers.push_back({name, *v});
  }
  return auth;
}

// The outbound client of a delivery or test. In "shared" deployments the
// endpoint and every redirect pass the strict guard of data URLs.
httpout::Client NewClient(std::chrono::milliseconds timeout, bool strict) {
  if (strict) return httpout::PublicOnlyClient(timeout);
  httpout::Client client;
  client.timeout = timeout;
  return client;
}

encerr::Error Redacted(const encerr::Error& err, std::string_view fallback,
                       const Secrets& secrets) {
  return SanitizeError(err, fallback, secrets);
}

// Text after the last "/"; a path ending in "/" gives an empty name.
std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// success_codes is written only when non-empty, so reading it back yields the same empty list.
std::string WebhookConfigJSON(const WebhookConfig& c) {
  source::ConfigWriter w;
  w.Add("url", c.url, false)
      .Add("method", c.method)
      .Add("auth_type", c.auth_type)
      .Add("username", c.username)
      .Add("header_names", c.header_names)
      .Add("format", c.format)
      .Add("field_name", c.field_name)
      .Add("timeout_seconds", c.timeout_seconds);
  if (!c.success_codes.empty()) w.AddRaw("success_codes", json(c.success_codes).dump());
  return w.Build();
}

// Common aliases fold to "none", "basic" or "bearer". Any other value comes back lower-cased and
// trimmed.
std::string NormalizeWebhookAuth(std::string_view auth_type) {
  const std::string a = strx::Lower(strx::TrimSpace(auth_type));
  if (a.empty() || a == "none" || a == "off" || a == "disabled") return "none";
  if (a == "basic" || a == "user" || a == "password") return "basic";
  if (a == "bearer" || a == "token") return "bearer";
  return a;
}

std::string NormalizeWebhookFormat(std::string_view format) {
  const std::string f = strx::Lower(strx::TrimSpace(format));
  // An empty format means multipart.
  if (f.empty() || f == "multipart" || f == "file" || f == "form") return "multipart";
  if (f == "raw" || f == "body" || f == "binary") return "raw";
  return f;
}

// The file name's extension wins over the run format. "Roads.GPKG" is matched case-insensitively,
// a name without a known extension falls back to the format ("csv" gives text/csv), and anything
// else is sent as octet-stream.
std::string WebhookMIME(std::string_view format, std::string_view filename) {
  static const std::map<std::string, std::string, std::less<>> kByExtension{
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"zip", "application/zip"},
      {"kml", "application/vnd.google-earth.kml+xml"},
      {"png", "image/png"},
      {"gpx", "application/gpx+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"csv", "text/csv"},
      {"fgb", "application/flatgeobuf"},
      {"gpkg", "application/geopackage+sqlite3"},
      {"json", "application/geo+json"},
      {"geojson", "application/geo+json"},
  };
  static const std::map<std::string, std::string, std::less<>> kByFormat{
      {"csv", "text/csv"},
      {"gpkg", "application/geopackage+sqlite3"},
      {"geopackage", "application/geopackage+sqlite3"},
      {"geojson", "application/geo+json"},
  };
  const std::string base = BaseName(filename);
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) {
    if (auto it = kByExtension.find(strx::Lower(base.substr(dot + 1))); it != kByExtension.end()) {
      return it->second;
    }
  }
  if (auto it = kByFormat.find(strx::Lower(strx::TrimSpace(format))); it != kByFormat.end()) {
    return it->second;
  }
  return "application/octet-stream";
}

mirelo::Result<Parsed> ParseWebhook(std::string_view configuration, bool require_secrets,
                                    bool require_target) {
  WebhookInput in;
  Parsed out;
  // Run as a lambda so the wipe below happens on both success and failure.
  auto config = [&]() -> mirelo::Result<WebhookConfig> {
    MIRELO_RETURN_IF_ERROR(ReadConfig(configuration, &in, true));
    return Normalize(require_secrets, require_target, in, &out.secrets);
  }();
  // The incoming credentials were copied where they belong; wipe the rest.
  Secrets leftovers{std::move(in.password), std::move(in.token), "", "", "",
                    std::move(in.headers)};
  leftovers.Clear();
  // On failure the error is returned with out.secrets cleared, so a failed parse hands back no
  // secrets.
  if (!config) {
    out.secrets.Clear();
    return Fail(config.error());
  }
  // The destination id is left empty; the configuration is the normalised one, re-serialised.
  out.spec = Spec{"webhook", "", WebhookConfigJSON(*config)};
  return out;
}

// Decodes, re-serialises and parses the stored configuration with neither secrets nor target. Run
// fields are therefore cleared and header names without values are accepted. The JSON written by
// WebhookConfigJSON holds no credentials, yet the parsed secrets are cleared anyway.
mirelo::Result<WebhookConfig> WebhookConnectionConfig(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(WebhookConfig stored, StoredConfig(spec));
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, ParseWebhook(WebhookConfigJSON(stored), false, false));
  parsed.secrets.Clear();
  return StoredConfig(parsed.spec);
}

// Basic and bearer both need a non-blank in.password. Every declared header name needs a non-blank
// value. The trimmed password is kept for any auth type other than "none", including types the
// normaliser does not know.
mirelo::Result<Secrets> WebhookStoredSecrets(const Spec& spec, const Secrets& in) {
  MIRELO_ASSIGN_OR_RETURN(WebhookConfig c, WebhookConnectionConfig(spec));
  if (c.auth_type == "basic" && strx::IsBlank(in.password)) {
    return Fail(InvalidDestination("A password is required for Basic authentication."));
  }
  if (c.auth_type == "bearer" && strx::IsBlank(in.password)) {
    return Fail(InvalidDestination("A bearer token is required."));
  }
  Secrets out;
  for (const std::string& name : c.header_names) {
    const std::string* v = FindHeader(in.headers, name);
    if (v == nullptr || strx::IsBlank(*v)) {
      return Fail(InvalidDestination("A header value is required.", json{{"header", name}}));
    }
    out.headers[name] = *v;
  }
  if (c.auth_type != "none") out.password = strx::Trim(in.password);
  return out;
}

mirelo::Result<Result> DeliverWebhook(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets, const Input& input) {
  MIRELO_ASSIGN_OR_RETURN(WebhookConfig c, StoredConfig(spec));
  // A stored format that is empty means multipart.
  const std::string format = c.format.empty() ? "multipart" : c.format;
  if (format != "multipart" && format != "raw") {
    return Fail(InvalidDestination("Request format must be Multipart file or Raw body.", json{{"format", format}}));
  }
  // The name falls back from the trimmed input filename to the output path's base name, and then
  // to "output".
  std::string name = strx::Trim(input.filename);
  if (name.empty()) name = BaseName(input.output_path);
  if (name.empty()) name = "output";
  struct stat st{};
  // The output must be a regular file. The stat result also gives the raw body's length.
  if (strx::TrimSpace(input.output_path).empty() || ::stat(input.output_path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Fail(InvalidDestination("The converted file could not be read."));
  }
  const std::string mime = WebhookMIME(input.format, name);
  auto not_uploaded = [] {
    return encerr::Error::New("webhook_failed", "The file could not be uploaded.");
  };

  httpout::OutboundRequest req;
  req.method = c.method.empty() ? "POST" : c.method;
  req.url = c.url;
  // Both bodies stream from disk with a known length: many small receivers
  // cannot read a chunked upload, and a multipart body's size is the
  // boundary, the part headers and the file.
  if (format == "raw") {
    auto body = httpc::FileBody(input.output_path);
    if (!body) return Fail(not_uploaded());
    req.body = *body;
    req.content_type = mime;
    req.content_length = static_cast<int64_t>(st.st_size);
  } else {
    httpc::Multipart form;
    if (!form.AddFile(c.field_name.empty() ? "file" : c.field_name, name, mime,
                      input.output_path)) {
      return Fail(not_uploaded());
    }
    req.body = form.Body();
    req.content_type = form.ContentType();
    req.content_length = req.body->Size();
  }
  req.auth = WebhookAuth(c, secrets);
  if (const std::string run = strx::Trim(input.run_id); !run.empty()) {
    req.headers["X-Quarvel-Run-ID"] = run;
  }
  // A stored timeout of 0 means 120 seconds. Stored values are already held to 5–600 by Normalize.
  const std::chrono::seconds timeout(c.timeout_seconds >= 1 ? c.timeout_seconds
                                                            : kDefaultTimeoutSeconds);
  req.timeout = timeout;
  auto answer = NewClient(timeout, input.strict_guard).Do(ctx, req);
  if (!answer) return Fail(Redacted(answer.error(), kUnreachable, secrets));
  const int status = answer->status_code;
  // With no codes configured, any 2xx succeeds. With codes, only those do, so [200] rejects 204
  // and a listed 404 counts as success.
  const bool ok = c.success_codes.empty()
                      ? status >= 200 && status <= 299
                      : std::find(c.success_codes.begin(), c.success_codes.end(), status) !=
                            c.success_codes.end();
  if (!ok) {
    return Fail(Redacted(httpout::StatusError(status, answer->snippet, secrets.Values()),
                         "The webhook rejected the request.", secrets));
  }
  Result r;
  r.type = "webhook";
  r.host = security::DisplayHost(c.url);
  r.path = name;
  // The result reports the HTTP method used as its write mode.
  r.write_mode = strx::Upper(req.method);
  r.status_code = status;
  r.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(answer->duration).count();
  return r;
}

mirelo::Result<ProbeResult> ProbeWebhook(const ctx::Context& ctx, const Spec& spec,
                                         const Secrets& secrets, const Input& input) {
  // The connection config has no run fields, so the probe always uses the default timeout and the
  // 2xx rule, whatever the delivery settings say.
  MIRELO_ASSIGN_OR_RETURN(WebhookConfig c, WebhookConnectionConfig(spec));
  httpout::OutboundRequest req;
  req.method = c.method;
  req.url = c.url;
  req.body = httpc::BytesBody(std::string(kTestBody));
  req.content_type = "application/json";
  req.content_length = static_cast<int64_t>(kTestBody.size());
  req.auth = WebhookAuth(c, secrets);
  const std::chrono::seconds timeout(kDefaultTimeoutSeconds);
  req.timeout = timeout;
  auto answer = NewClient(timeout, input.strict_guard).Do(ctx, req);
  if (!answer) return Fail(Redacted(answer.error(), kUnreachable, secrets));
  if (answer->status_code < 200 || answer->status_code > 299) {
    return Fail(Redacted(httpout::StatusError(answer->status_code, answer->snippet,
                                              secrets.Values()),
                         "The webhook rejected the test request.", secrets));
  }
  return ProbeResult{"webhook",
                     "Sent a Quarvel test request. HTTP " + std::to_string(answer->status_code) + "."};
}

}  // namespace mirelo::destination
