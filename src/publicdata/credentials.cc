/*
 * Turns a source's Auth settings into the header or query parameter that carries its credentials.
 * The type is trimmed and lowercased, and each of none, basic, bearer and api_key checks its
 * required field before adding one entry; any other type fails. The password and username are
 * always recorded as secrets, even with no authentication, so later error text can be masked.
 */
#include <string>

#include "codec/codec.h"
#include "encerr/error.h"
#include "httpc/client.h"
#include "publicdata/transport.h"
#include "strx/ascii.h"

namespace mirelo::publicdata {

using encerr::Error;

Result<Credentials> CredentialsFor(const Auth& auth) {
  Credentials out;
  out.secrets = {auth.password, auth.username};
  std::string type = strx::Lower(strx::TrimSpace(auth.type));
  if (type.empty() || type == "none") return out;
  if (type == "basic") {
    if (strx::IsBlank(auth.username)) {
      return Fail(Error::New("invalid_source", "A username is required for Basic authentication."));
    }
    out.headers.push_back(
        {"Authorization", "Basic " + codec::Base64Encode(auth.username + ":" + auth.password)});
    return out;
  }
  if (type == "bearer") {
    if (strx::IsBlank(auth.password)) {
      return Fail(Error::New("invalid_source", "A bearer token is required."));
    }
    // The bearer token is trimmed, while Basic and API-key values are sent exactly as given.
    out.headers.push_back({"Authorization", "Bearer " + strx::Trim(auth.password)});
    return out;
  }
  if (type != "api_key") {
    return Fail(Error::New("invalid_parameter",
                           "Authentication must be None, Bearer Token, API Key, or Basic "
                           "Authentication.",
                           {{"auth_type", auth.type}}));
  }
  std::string in = strx::Lower(strx::TrimSpace(auth.api_key_in));
  std::string name = strx::Trim(auth.api_key_name);
  // The query key is placed before the headers are built, so its missing
  // name is reported before a missing key.
  if (in == "query" && name.empty()) {
    return Fail(Error::New("invalid_parameter", "An API key name is required."));
  }
  if (strx::IsBlank(auth.password)) {
    return Fail(Error::New("invalid_source", "An API key is required."));
  }
  if (in == "query") {
    out.query.push_back({name, auth.password});
    return out;
  }
  if (!in.empty() && in != "header") {
    return Fail(Error::New("invalid_parameter",
                           "API key must be sent in a header or query parameter.",
                           {{"api_key_in", auth.api_key_in}}));
  }
  // An empty or "header" location sends the key in a header, named X-API-Key unless a name is
  // given; the name is compared with Authorization without regard to case.
  if (name.empty()) name = "X-API-Key";
  if (strx::EqualFold(name, "Authorization")) {
    return Fail(Error::New("invalid_parameter",
                           "Do not set Authorization in headers. Use Bearer Token authentication "
                           "instead."));
  }
  // libcurl sends what it is given: a name or key that would split the
  // header block is refused here.
  MIRELO_RETURN_IF_ERROR(httpc::ValidateHeader(name, auth.password));
  // The header goes out under the canonical form of the given name.
  out.headers.push_back({httpc::CanonicalHeaderName(name), auth.password});
  return out;
}

}  // namespace mirelo::publicdata
