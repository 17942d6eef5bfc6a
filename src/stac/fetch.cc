/*
 * Adapts the public-data transport to STAC. It builds a transport from a Client's settings and
 * credentials, sends one GET or POST through it, and sorts the answer into a JSON object or one of
 * the STAC error sentences. Send is the only path here to the network. GetJSON and PostJSON wrap
 * it but keep different things on failure: GetJSON keeps a JSON object that arrived with an error
 * status, and PostJSON drops it. Every call rebuilds the transport from the Client, so nothing is
 * cached between requests. The lenient readers at the end turn missing or mistyped fields into
 * empty values rather than errors.
 */
#include "stac/fetch.h"

#include <charconv>

#include "codec/codec.h"
#include "strx/ascii.h"

namespace mirelo::stac {
namespace {

using encerr::Error;

// Built once on first use and deliberately never destroyed, so it stays valid during static
// teardown. The four codes give the transport its STAC wording for bad URLs, oversize bodies,
// time-outs and unreachable hosts.
const publicdata::Wording& STACWording() {
  static const publicdata::Wording* w = new publicdata::Wording{
      {"invalid_stac", "The STAC API URL is not valid."},
      {"stac_too_large", "The STAC response exceeds the maximum allowed size."},
      {"stac_timeout", "The STAC API timed out."},
      {"stac_unreachable", "Could not connect to the STAC API."}};
  return *w;
}

// Used when a body is neither JSON nor HTML on success. It is also used for any non-JSON body that
// PostJSON gets back with a 2xx status.
Error NotJSON() { return Error::New("invalid_stac", "The server did not return JSON."); }

// Decodes an object; "[" and undecodable bodies are the malformed sentences.
Result<nlohmann::json> ParseJSONObject(std::string_view body) {
  // The leading '[' test runs on trimmed text, so an array body gets its own sentence instead of
  // the generic parse failure.
  std::string_view t = strx::TrimSpace(body);
  if (!t.empty() && t.front() == '[') {
    return Fail(Error::New("invalid_stac", "The STAC response is not a JSON object."));
  }
  // Parsing with exceptions off yields a discarded value on bad input. That value and any
  // non-object value both fall to the same refusal below.
  nlohmann::json doc = nlohmann::json::parse(t, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::New("invalid_stac", "The STAC JSON could not be parsed."));
  }
  return doc;
}

// Carries what Send learned. With answered false, error is a transport or setup failure and body
// is empty. With answered true, error is set only for a status outside 200-299.
struct RawAnswer {
  std::string body;
  std::string final_url;
  std::optional<Error> error;
  bool answered = false;  // a response arrived (error is then a status one)
};

// The steps run in a fixed order. The transport is built first, so a bad authentication fails
// before the URL is looked at. The URL is parsed next, so a blank url means the client's root. A
// non-2xx status still records the body and final URL for the callers to inspect.
RawAnswer Send(const Client& client, const ctx::Context& c, std::string_view url,
               const std::string& method, const std::string& accept, const std::string& body) {
  RawAnswer out;
  auto transport = TransportOf(client);
  if (!transport) {
    out.error = transport.error();
    return out;
  }
  auto parsed = ParseClientURL(client, url);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  publicdata::Call call;
  call.method = method;
  call.url = parsed->String();
  call.accept = accept;
  call.body = body;
  auto answer = transport->Do(c, call);
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  out.answered = true;
  out.body = std::move(answer->body);
  out.final_url = std::move(answer->final_url);
  if (answer->status < 200 || answer->status > 299) out.error = StatusError(answer->status);
  return out;
}

}  // namespace

Error InvalidURL() { return STACWording().invalid_url.Make(); }
Error NotSTAC() { return Error::New("invalid_stac", "This URL does not appear to be a STAC API."); }

// Statuses 401, 403 and 404 get their own codes, and 408 and 504 share the time-out sentence. The
// rule list is allocated once and kept for the life of the process.
Error StatusError(int status) {
  static const std::vector<publicdata::StatusRule>* rules = new std::vector<publicdata::StatusRule>{
      {401, {"stac_auth_failed", "Authentication failed."}},
      {403, {"stac_access_denied", "The server rejected the STAC request."}},
      {404, {"stac_not_found", "The requested STAC resource was not found."}},
      {408, {"stac_timeout", "The STAC API timed out."}},
      {504, {"stac_timeout", "The STAC API timed out."}},
      {0, {"stac_access_denied", "The server rejected the STAC request."}},
  };
  return publicdata::StatusSentence(status, *rules).Make();
}

// The password comes first and then the user name. Blank values are included as they stand.
std::vector<std::string> SecretsOf(const Auth& auth) { return {auth.password, auth.username}; }

Result<publicdata::Credentials> CredentialsOf(const Auth& auth) {
  return publicdata::CredentialsFor(
      {auth.type, auth.username, auth.password, auth.api_key_name, auth.api_key_in});
}

// Copies every limit from the Client, but not timeout, which WithOperationTimeout applies to the
// context instead. The only failure path is CredentialsOf, so a bad auth type surfaces here on
// every request.
Result<publicdata::Transport> TransportOf(const Client& client) {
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
  return publicdata::Transport(std::move(s), STACWording(), std::move(creds));
}

// Example: a blank or all-space text falls back to the trimmed client.url. An invalid_url failure
// is reworded as the STAC sentence, and any other refusal from the outbound check passes through
// unchanged.
Result<security::URL> ParseClientURL(const Client& client, std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  if (t.empty()) t = strx::TrimSpace(client.url);
  auto parsed = security::ParseOutboundURL(t);
  if (!parsed) {
    if (encerr::HasCode(parsed.error(), "invalid_url")) return Fail(InvalidURL());
    return Fail(parsed.error());
  }
  return parsed;
}

ctx::Context WithOperationTimeout(const Client& client, const ctx::Context& c) {
  // A zero or negative setting means 120000 ms, that is two minutes, for the whole operation.
  auto t = client.timeout.count() > 0 ? client.timeout : std::chrono::milliseconds(120000);
  return c.WithTimeout(t);
}

// On a non-2xx answer, a JSON body is parsed and kept next to the status error, so callers can
// read, for example, a 404 object. An HTML body turns the error into NotSTAC. Any other body keeps
// the status error. On a 2xx answer, JSON wins over HTML, and anything else is NotJSON.
JSONAnswer GetJSON(const Client& client, const ctx::Context& c, std::string_view url) {
  JSONAnswer out;
  RawAnswer raw = Send(client, c, url, "GET", std::string(publicdata::kDefaultAccept), "");
  out.final_url = raw.final_url;
  if (raw.error) {
    out.error = raw.error;
    // With no response there is no body to classify, so the transport's own error is returned as
    // is.
    if (!raw.answered) return out;
    if (publicdata::LooksLikeJSON(raw.body)) {
      if (auto doc = ParseJSONObject(raw.body)) out.doc = std::move(*doc);
    } else if (publicdata::LooksLikeHTML(raw.body)) {
      out.error = NotSTAC();
    }
    return out;
  }
  if (publicdata::LooksLikeJSON(raw.body)) {
    auto doc = ParseJSONObject(raw.body);
    if (!doc) {
      out.error = doc.error();
    } else {
      out.doc = std::move(*doc);
    }
  } else if (publicdata::LooksLikeHTML(raw.body)) {
    out.error = NotSTAC();
  } else {
    out.error = NotJSON();
  }
  return out;
}

// Unlike GetJSON, no document is kept on a failed status. The status error is replaced only by an
// HTML body that does not also look like JSON. On success, any non-JSON body, HTML included, is
// NotJSON.
JSONAnswer PostJSON(const Client& client, const ctx::Context& c, std::string_view url,
                    const nlohmann::json& payload) {
  JSONAnswer out;
  RawAnswer raw = Send(client, c, url, "POST", "application/geo+json, application/json",
                       payload.dump());
  out.final_url = raw.final_url;
  if (raw.error) {
    out.error = raw.error;
    if (raw.answered && publicdata::LooksLikeHTML(raw.body) && !publicdata::LooksLikeJSON(raw.body)) {
      out.error = NotSTAC();
    }
    return out;
  }
  if (!publicdata::LooksLikeJSON(raw.body)) {
    out.error = NotJSON();
    return out;
  }
  auto doc = ParseJSONObject(raw.body);
  if (!doc) {
    out.error = doc.error();
  } else {
    out.doc = std::move(*doc);
  }
  return out;
}

// Returns the trimmed string. It returns an empty string when obj is not an object, the key is
// absent, or the value is not a string.
std::string TextOf(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return "";
  return strx::Trim(it->get_ref<const std::string&>());
}

// Numbers pass through. Strings must parse in full after trimming: " 2.5 " gives 2.5, and "2.5x"
// gives 0. Every other type gives 0, so a bad bound cannot be told from a real zero.
double AsFloat(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string_view t = strx::TrimSpace(v.get_ref<const std::string&>());
    double out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || end != t.data() + t.size()) return 0;
    return out;
  }
  return 0;
}

// Keeps only non-blank strings, trimmed, in array order. A non-array input gives an empty list.
std::vector<std::string> StringSlice(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) continue;
    std::string t = strx::Trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace mirelo::stac
