/*
 * Sends chat-completions requests for Client and turns the replies into plain results. The
 * constructor cleans the settings and builds the HTTP client once from the cleaned time-out.
 * Complete then writes the request body by hand and posts it to the base URL. It either digs the
 * first choice's content out of a reply with status below 400, or builds an error from the
 * refusal. Every error text that could carry the key passes through Mask or Masked before it is
 * returned.
 */
#include "llm/client.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::llm {

using nlohmann::json;

namespace {

std::string CleanBaseURL(std::string_view raw) {
  std::string url(strx::TrimUnicodeSpace(raw));
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string(kDefaultBaseURL) : url;
}

httpc::Client MakeHTTP(std::chrono::milliseconds timeout, httpc::DialGuard guard) {
  httpc::Options o;
  // A null guard falls back to TrustedGuard.
  o.guard = guard ? std::move(guard) : httpc::TrustedGuard();
  o.redirects.follow = false;
  o.total_timeout = timeout;
  o.header_timeout = timeout;
  // The connect time-out never exceeds the overall time-out, but keeps the Options default when
  // that is shorter.
  o.connect_timeout = std::min(timeout, o.connect_timeout);
  o.max_response_bytes = kMaxReplyBytes;
  o.http2 = false;
  return httpc::Client(std::move(o));
}

// The content of the first choice; a missing or null message or content
// reads as empty, as a lenient decoder leaves it.
Result<std::string> FirstChoice(const json& reply) {
  // Valid JSON that is not an object gets an error naming its JSON type.
  if (!reply.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(reply.type_name()) +
                " into the chat-completions reply");
  }
  // FindFold matches keys ignoring ASCII case, so "Choices" is accepted like "choices".
  const json* choices = jsonx::FindFold(reply, "choices");
  // A missing or null list is reported the same way as an empty one.
  if (choices == nullptr || choices->is_null()) return Fail("llm api: empty response");
  if (!choices->is_array()) return Fail("json: cannot unmarshal choices: not an array");
  if (choices->empty()) return Fail("llm api: empty response");
  const json& first = (*choices)[0];
  // A null first choice, message or content is an empty success; only wrongly typed values fail.
  if (first.is_null()) return std::string();
  if (!first.is_object()) return Fail("json: cannot unmarshal choices[0]: not an object");
  const json* message = jsonx::FindFold(first, "message");
  if (message == nullptr || message->is_null()) return std::string();
  if (!message->is_object()) return Fail("json: cannot unmarshal message: not an object");
  const json* content = jsonx::FindFold(*message, "content");
  if (content == nullptr || content->is_null()) return std::string();
  if (!content->is_string()) return Fail("json: cannot unmarshal content: not a string");
  // Trimming can turn content made only of white space into "", which the caller still receives as
  // success.
  return std::string(strx::TrimUnicodeSpace(content->get_ref<const std::string&>()));
}

// error.message of a refusal, or empty.
std::string RefusalMessage(std::string_view body) {
  // With allow_exceptions false, a body that is not JSON yields a discarded value. That value
  // fails the object check and gives the empty fallback.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  const json* err = jsonx::FindFold(doc, "error");
  if (err == nullptr || !err->is_object()) return {};
  const json* msg = jsonx::FindFold(*err, "message");
  if (msg == nullptr || !msg->is_string()) return {};
  return msg->get<std::string>();
}

}  // namespace

// enabled_ is declared before api_key_, so it reads the key before the key is moved. timeout_ is
// declared before http_, so MakeHTTP sees the cleaned time-out. Reordering the members would break
// both.
Client::Client(bool enabled, std::string api_key, std::string model, std::string base_url,
               std::chrono::milliseconds timeout, httpc::DialGuard guard)
    : enabled_(enabled && !strx::TrimUnicodeSpace(api_key).empty()),
      base_url_(CleanBaseURL(base_url)),
      api_key_(std::move(api_key)),
      model_(strx::TrimUnicodeSpace(model)),
      timeout_(timeout.count() > 0
                   ? timeout
                   : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout)),
      http_(MakeHTTP(timeout_, std::move(guard))) {
  if (model_.empty()) model_ = kDefaultModel;
}

std::shared_ptr<Client> Client::FromConfig(const config::LLMConfig& cfg) {
  return std::make_shared<Client>(
      cfg.enabled, cfg.api_key, cfg.model, cfg.base_url,
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.timeout));
}

std::string Client::Mask(std::string text) const {
  const std::string key(strx::TrimUnicodeSpace(api_key_));
  // The key is searched in trimmed form because api_key_ keeps any spaces it was given. A key of
  // three bytes or fewer leaves the text unchanged.
  if (key.size() <= 3) return text;
  // Searching resumes just past the inserted "***", so the replacement is never searched again;
  // with key "sk-abc", "x sk-abc y" becomes "x *** y".
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

encerr::Error Client::Masked(const encerr::Error& err) const {
  std::string text = err.Text();
  std::string masked = Mask(text);
  // An error whose text holds no key is returned as it is, keeping its identity for checks such as
  // encerr::Is. Only an error whose text changed becomes a new plain error.
  if (masked == text) return err;
  return encerr::Error(std::move(masked));
}

Result<std::string> Client::Complete(const ctx::Context& c, std::string_view system,
                                     std::string_view user) const {
  if (!enabled_) return Fail("LLM is disabled or missing API key");
  // Built by hand so the keys keep the order the service documents.
  std::string body = "{\"model\":";
  jsonx::AppendString(body, model_);
  body += ",\"messages\":[{\"role\":\"system\",\"content\":";
  jsonx::AppendString(body, system);
  body += "},{\"role\":\"user\",\"content\":";
  jsonx::AppendString(body, user);
  // Each AppendString call quotes and escapes its text, so the model name and both prompts cannot
  // break the object.
  body += "}],\"temperature\":0,\"response_format\":{\"type\":\"json_object\"}}";

  httpc::Request req;
  req.method = "POST";
  req.url = base_url_ + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + api_key_);
  req.headers.Set("Accept", "application/json");
  req.content_length = static_cast<int64_t>(body.size());
  req.body = httpc::BytesBody(std::move(body));

  Result<httpc::Response> res = http_.Do(c, req);
  if (!res) return Fail(Masked(res.error()));

  // Any status below 400, including a redirect that was not followed, is read as a completion
  // reply.
  if (res->status < 400) {
    json reply = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded()) {
      return Fail(Mask("invalid character in the chat-completions reply: not JSON"));
    }
    Result<std::string> text = FirstChoice(reply);
    if (!text) return Fail(Masked(text.error()));
    return text;
  }
  // A structured error.message is preferred; otherwise the status and the raw body are reported,
  // both with the key masked.
  std::string msg = RefusalMessage(res->body);
  if (!msg.empty()) return Fail(Mask("llm api: " + msg));
  return Fail(Mask("llm api: HTTP " + std::to_string(res->status) + ": " + res->body));
}

}  // namespace mirelo::llm
