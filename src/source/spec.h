// Spec, Secrets and ProbeResult: what a user says about where data comes
// from, the credentials split off it, and the answer of a connection test.
#ifndef MIRELO_SOURCE_SPEC_H_
#define MIRELO_SOURCE_SPEC_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::source {

// A source definition. A parsed Spec has a lower-case kind key and a
// configuration re-encoded by the kind's parse, which never holds a
// credential. A blank type with a source_id is a saved-source reference.
struct Spec {
  std::string type;
  std::string source_id;
  // The kind's settings as JSON text; empty when there are none.
  std::string configuration;
  bool operator==(const Spec&) const = default;
};

// {"type", "source_id"?, "configuration"?}; configuration is written as the
// JSON value it holds (an unparsable text is left out).
nlohmann::json SpecToJSON(const Spec& spec);
// Keys match without regard to case; configuration may be any JSON value
// (null reads as none). A wrong type for type or source_id is an error.
Result<Spec> SpecFromJSON(const nlohmann::json& value);

// The credentials of one definition. Never written with a Spec; holders
// call Clear (the destructor does too) when they are done.
struct Secrets {
  std::string access_key;
  std::string secret_key;
  std::string password;
  std::string private_key;
  std::string passphrase;

  Secrets() = default;
  Secrets(const Secrets&) = default;
  Secrets(Secrets&&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets& operator=(Secrets&&) = default;
  ~Secrets() { Clear(); }

  // Overwrites and empties all five fields.
  void Clear();
  // The five fields in the order above (the order redaction uses). The
  // views stay valid while the record is unchanged.
  std::array<std::string_view, 5> values() const {
    return {access_key, secret_key, password, private_key, passphrase};
  }
  bool empty() const {
    return access_key.empty() && secret_key.empty() && password.empty() &&
           private_key.empty() && passphrase.empty();
  }
  bool operator==(const Secrets&) const = default;
};

// The answer of a source connection test.
struct ProbeResult {
  std::string type;
  std::string message;
  int status_code = 0;
  std::string content_type;
  int64_t size = 0;
  std::string filename;
};

// {"type", "message", "status_code"?, "content_type"?, "size"?, "filename"?}:
// the last four left out when empty or zero.
nlohmann::json ProbeResultToJSON(const ProbeResult& result);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_SPEC_H_
