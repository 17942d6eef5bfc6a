// The STAC profile of the public-data transport: the STAC codes and
// sentences, the authentication kinds, and JSON reads that keep the object
// of an error answer. Internal to the package.
#ifndef MIRELO_STAC_FETCH_H_
#define MIRELO_STAC_FETCH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encerr/result.h"
#include "publicdata/transport.h"
#include "stac/client.h"

namespace mirelo::stac {

// A JSON read: the object (null when there is none) and the final URL,
// together with the failure when there was one (a 404 with a JSON object
// gives both).
struct JSONAnswer {
  nlohmann::json doc;
  std::string final_url;
  std::optional<encerr::Error> error;
};

encerr::Error InvalidURL();
encerr::Error NotSTAC();

// The headers and query parameters of the authentication, or its refusal.
Result<publicdata::Credentials> CredentialsOf(const Auth& auth);
// The values masked in messages: password and user name.
std::vector<std::string> SecretsOf(const Auth& auth);
// The sentence for a status outside 200-299.
encerr::Error StatusError(int status);

// The transport of one client. Fails only when the authentication does.
Result<publicdata::Transport> TransportOf(const Client& client);
// A blank text is the client's root; otherwise the outbound URL check.
Result<security::URL> ParseClientURL(const Client& client, std::string_view text);
JSONAnswer GetJSON(const Client& client, const ctx::Context& c, std::string_view url);
JSONAnswer PostJSON(const Client& client, const ctx::Context& c, std::string_view url,
                    const nlohmann::json& payload);
// The caller's context limited to the client's operation time-out.
ctx::Context WithOperationTimeout(const Client& client, const ctx::Context& c);

// A collection document, or nothing without an id; links resolved
// against base.
std::optional<Collection> ParseCollection(const nlohmann::json& obj, const std::string& base);

// Lenient field readers.
std::string TextOf(const nlohmann::json& obj, std::string_view key);
double AsFloat(const nlohmann::json& v);
std::vector<std::string> StringSlice(const nlohmann::json& v);

}  // namespace mirelo::stac

#endif  // MIRELO_STAC_FETCH_H_
