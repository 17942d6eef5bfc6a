// The configuration of an "sftp" destination: what the user sets (host,
// port, user, credentials, base directory, remote path, write mode, the
// server's host-key fingerprint), the remote path rules and the reading of
// SSH private keys. sftp.h connects and uploads with it.
//
// Stateless; safe from any thread.
#ifndef MIRELO_DESTINATION_SFTP_CONFIG_H_
#define MIRELO_DESTINATION_SFTP_CONFIG_H_

#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The stored form, in this key order: host, port (left out when 0),
// username, auth_method, base_directory, remote_path, write_mode,
// host_key_fingerprint (each left out when empty). Never a credential.
struct SFTPConfig {
  std::string host;
  int port = 0;
  std::string username;
  std::string auth_method;
  std::string base_directory;
  std::string remote_path;
  std::string write_mode;
  std::string host_key_fingerprint;
  bool operator==(const SFTPConfig&) const = default;
};

std::string SFTPConfigJSON(const SFTPConfig& config);

// A caller's configuration (password, private_key and passphrase keys
// included) normalised; the credentials go to Secrets. require_secrets
// demands the credential of the authentication method; without
// require_target the remote path and write mode are dropped. Refusals are
// "invalid_destination"; on failure no credential is returned.
mirelo::Result<Parsed> ParseSFTP(std::string_view configuration, bool require_secrets,
                                 bool require_target);

// A parsed or stored spec normalised again without credentials.
mirelo::Result<SFTPConfig> DecodeSFTP(const Spec* spec, bool require_target);

// The remote path rules: backslashes become slashes, the path is cleaned
// lexically and a trailing "/" (a directory) survives. Refuses blank text,
// sftp:// and ftp:// URLs, control characters, ".." segments and paths
// over 1024 bytes.
mirelo::Result<std::string> NormalizeSFTPPath(std::string_view path);

// The file a remote path names: the path itself, or for a directory path
// (ending in "/") the directory joined with the sanitised file name.
mirelo::Result<std::string> ResolveSFTPPath(std::string_view remote_path,
                                            std::string_view filename);

bool IsSafeSFTPHost(std::string_view host);
bool IsSafeSFTPUsername(std::string_view username);

// Whether the key text itself says it is encrypted: a PEM key with
// "ENCRYPTED" or "DEK-Info", or an OpenSSH key whose cipher is not "none".
// The SSH library's own errors do not say so.
bool SSHKeyEncrypted(std::string_view key);

// Checks that the private key reads, with the passphrase when one is given.
// Refusals: "The SSH private key or passphrase is not valid.", "This SSH
// private key requires a passphrase.", "The SSH private key is not valid.".
Status ParseSFTPSigner(std::string_view key, std::string_view passphrase);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_SFTP_CONFIG_H_
