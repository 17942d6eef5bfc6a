// The chat-completions client: the server's one connection to a language
// model (an OpenAI-compatible service).
//
// Complete sends one system and one user message, asks for a JSON object
// at temperature 0 and returns the text of the first answer. One blocking
// request per call, no retries, no conversation state. Failures are plain
// errors ("llm api: ..." for refusals by the service, the transport's own
// error otherwise) whose texts never show the API key; each caller turns
// them into its own coded error.
//
// The base URL is the operator's setting, so the lighter guard applies (a
// model on the local network or this host is normal); redirects are never
// followed, so the key is only ever sent to that origin. A Client is
// immutable and may be used from many threads at once.
#ifndef MIRELO_LLM_CLIENT_H_
#define MIRELO_LLM_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"

namespace mirelo::config {
struct LLMConfig;
}

namespace mirelo::llm {

inline constexpr char kDefaultBaseURL[] = "https://api.openai.com/v1";
inline constexpr char kDefaultModel[] = "gpt-4o-mini";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
// Replies are read whole; a longer one fails as too large.
inline constexpr int64_t kMaxReplyBytes = 8 << 20;

// What every user of the model holds. A null Completer counts as disabled.
class Completer {
 public:
  virtual ~Completer() = default;
  // The trimmed content of the first choice (empty is success).
  virtual Result<std::string> Complete(const ctx::Context& c, std::string_view system,
                                       std::string_view user) const = 0;
  virtual bool Enabled() const = 0;
};

class Client final : public Completer {
 public:
  // Never fails: the base URL is trimmed and loses one trailing "/" (blank
  // gives kDefaultBaseURL), the model is trimmed (blank gives
  // kDefaultModel), a zero or negative time-out gives kDefaultTimeout, and
  // the client is enabled only when enabled is set and api_key is not
  // blank. The key is kept as given. guard replaces the trusted guard
  // (tests only).
  Client(bool enabled, std::string api_key, std::string model, std::string base_url,
         std::chrono::milliseconds timeout, httpc::DialGuard guard = nullptr);
  static std::shared_ptr<Client> FromConfig(const config::LLMConfig& cfg);

  Result<std::string> Complete(const ctx::Context& c, std::string_view system,
                               std::string_view user) const override;
  bool Enabled() const override { return enabled_; }
  const std::string& Model() const { return model_; }
  const std::string& BaseURL() const { return base_url_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  // The text with every occurrence of the key replaced by "***".
  std::string Mask(std::string text) const;
  encerr::Error Masked(const encerr::Error& err) const;

  bool enabled_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::chrono::milliseconds timeout_;
  httpc::Client http_;
};

// Enabled of a possibly null completer.
inline bool Enabled(const Completer* c) { return c != nullptr && c->Enabled(); }

}  // namespace mirelo::llm

#endif  // MIRELO_LLM_CLIENT_H_
