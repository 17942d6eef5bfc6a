// The "webhook" destination: the converted result sent to a user's HTTP
// endpoint in one POST or PUT, as a multipart file field or as the raw
// body, with None, Basic or Bearer authentication, up to 20 secret custom
// headers and X-Quarvel-Run-ID. The exchange goes through httpout, whose
// lighter address guard applies (the strict one in "shared" deployments).
//
// Stateless; safe from any thread.
#ifndef MIRELO_DESTINATION_WEBHOOK_H_
#define MIRELO_DESTINATION_WEBHOOK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The stored form, in this key order: url, method, auth_type, username,
// header_names, format, field_name, timeout_seconds, success_codes (all but
// url left out when empty). Header values and the secret never appear.
struct WebhookConfig {
  std::string url;
  std::string method;
  std::string auth_type;
  std::string username;
  std::vector<std::string> header_names;
  std::string format;
  std::string field_name;
  int64_t timeout_seconds = 0;
  std::vector<int64_t> success_codes;
  bool operator==(const WebhookConfig&) const = default;
};

std::string WebhookConfigJSON(const WebhookConfig& config);

// A caller's configuration (password, token and headers included)
// normalised; the token (else the password) and the header values go to
// Secrets. Refusals are "invalid_destination".
mirelo::Result<Parsed> ParseWebhook(std::string_view configuration, bool require_secrets,
                                    bool require_target);

// The stored configuration read back at connection level: URL, method,
// authentication and header names only.
mirelo::Result<WebhookConfig> WebhookConnectionConfig(const Spec& spec);

std::string NormalizeWebhookAuth(std::string_view auth_type);
std::string NormalizeWebhookFormat(std::string_view format);

// The content type of a file sent: by its extension, else by the output
// format, else "application/octet-stream".
std::string WebhookMIME(std::string_view format, std::string_view filename);

// The credentials a saved webhook keeps (see NormalizeStoredSecrets).
mirelo::Result<Secrets> WebhookStoredSecrets(const Spec& spec, const Secrets& secrets);

mirelo::Result<Result> DeliverWebhook(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeWebhook(const ctx::Context& ctx, const Spec& spec,
                                         const Secrets& secrets, const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_WEBHOOK_H_
