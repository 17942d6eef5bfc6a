/*
 * Turns one saved or draft webhook into a single outbound POST. Authentication comes from the
 * config and the stored password. Only the named headers with stored values are sent, then the
 * caller's extra headers, then the signature header. The client is either the strict public-only
 * one or a plain one with the given timeout and resolver. A transport failure has every stored
 * secret value masked in its message.
 */
#include "notifyhooks/post.h"

#include "httpc/body.h"
#include "notifyhooks/store.h"
#include "strx/ascii.h"

namespace mirelo::notifyhooks {

bool Signs(const Hook& hook) {
  // Both are needed: a webhook with signing on but a blank secret is sent unsigned.
  return hook.config.sign && !strx::IsBlank(hook.secrets.signing_secret);
}

Result<httpout::Result> Send(const ctx::Context& c, const Hook& hook, std::string_view body,
                             const std::map<std::string, std::string>& extra_headers,
                             std::chrono::milliseconds timeout, const SendPolicy& policy) {
  httpout::OutboundRequest req;
  req.method = "POST";
  req.url = hook.config.url;
  req.body = httpc::BytesBody(std::string(body));
  req.content_type = "application/json";
  req.content_length = static_cast<int64_t>(body.size());
  req.auth.type = hook.config.auth_type;
  req.auth.username = hook.config.username;
  req.auth.secret = hook.secrets.password;
  // Only names listed in the config with a non-empty stored value are sent; stored values under
  // other names are ignored.
  for (const std::string& name : hook.config.header_names) {
    auto it = hook.secrets.headers.find(name);
    if (it != hook.secrets.headers.end() && !it->second.empty()) {
      req.auth.headers.push_back({name, it->second});
    }
  }
  req.headers = extra_headers;
  // Set after the extra headers are copied, so a caller-supplied header of the same name is
  // overwritten.
  if (Signs(hook)) {
    req.headers["X-Quarvel-Signature"] = SignBody(hook.secrets.signing_secret, body);
  }
  req.timeout = timeout;
  httpout::Client client;
  if (policy.public_only) {
    client = httpout::PublicOnlyClient(timeout, policy.lookup);
  } else {
    client.timeout = timeout;
    client.lookup = policy.lookup;
  }
  auto answer = client.Do(c, req);
  if (!answer) {
    // The client masks what it was given; the signing secret is ours.
    encerr::Error err = answer.error();
    // Values() covers the password and header values as well as the signing secret. Only the
    // message is rewritten; the code and details are kept.
    err.set_message(httpout::RedactText(err.message(), hook.secrets.Values()));
    return Fail(std::move(err));
  }
  // Any received answer is a success here, whatever its HTTP status.
  return answer;
}

}  // namespace mirelo::notifyhooks
