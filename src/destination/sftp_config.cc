#include "destination/sftp_config.h"

#include <libssh/libssh.h>

#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "destination/database_config.h"
#include "destination/file_delivery.h"
#include "encerr/error.h"
#include "security/filename.h"
#include "source/config.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

constexpr char kBadJSON[] = "SFTP destination configuration is not valid JSON.";
constexpr char kPathInvalid[] = "SFTP remote path is not valid.";
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxKey = 65536;

struct SFTPInput {
  SFTPConfig config;
  std::string password;
  std::string private_key;
  std::string passphrase;
};

Status ReadFields(const source::ConfigReader& r, SFTPConfig* c) {
  int64_t port = 0;
  MIRELO_RETURN_IF_ERROR(r.Get("host", &c->host));
  MIRELO_RETURN_IF_ERROR(r.Get("port", &port));
  MIRELO_RETURN_IF_ERROR(r.Get("username", &c->username));
  MIRELO_RETURN_IF_ERROR(r.Get("auth_method", &c->auth_method));
  MIRELO_RETURN_IF_ERROR(r.Get("base_directory", &c->base_directory));
  MIRELO_RETURN_IF_ERROR(r.Get("remote_path", &c->remote_path));
  MIRELO_RETURN_IF_ERROR(r.Get("write_mode", &c->write_mode));
  MIRELO_RETURN_IF_ERROR(r.Get("host_key_fingerprint", &c->host_key_fingerprint));
  c->port = PortFromJSON(port);
  return Ok();
}

bool HasForbiddenByte(std::string_view s) {
  return s.find_first_of(" \t\n\r/\\") != std::string_view::npos;
}

std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Lexical cleaning of a path without ".." segments: empty and "." segments
// vanish, so does a trailing slash; "." stands for nothing left.
std::string Clean(std::string_view p) {
  const bool absolute = p.starts_with('/');
  std::string out = absolute ? "/" : "";
  for (std::string_view seg : Segments(p)) {
    if (seg.empty() || seg == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(seg);
  }
  if (out.empty()) return ".";
  return out;
}

bool ValidFingerprint(std::string_view fp) {
  constexpr std::string_view kPrefix = "SHA256:";
  if (!fp.starts_with(kPrefix)) return false;
  std::string_view rest = fp.substr(kPrefix.size());
  if (rest.size() != 43) return false;
  for (char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  auto raw = codec::Base64Decode(rest, codec::Base64Kind::kRawStd);
  return raw && raw->size() == 32;
}

mirelo::Result<SFTPConfig> Normalize(bool require_secrets, bool require_target, SFTPInput& in) {
  SFTPConfig c = in.config;
  c.host = strx::Trim(c.host);
  c.username = strx::Trim(c.username);
  c.base_directory = strx::Trim(c.base_directory);
  c.remote_path = strx::Trim(c.remote_path);
  c.host_key_fingerprint = strx::Trim(c.host_key_fingerprint);
  c.auth_method = strx::Lower(strx::TrimSpace(c.auth_method));
  c.write_mode = strx::Lower(strx::TrimSpace(c.write_mode));

  if (c.host.empty()) return Fail(InvalidDestination("SFTP host is required."));
  if (!IsSafeSFTPHost(c.host)) return Fail(InvalidDestination("SFTP host is not valid."));
  if (c.port == 0) c.port = 22;
  if (c.port < 1 || c.port > 65535) return Fail(InvalidDestination("SFTP port is not valid."));
  if (!IsSafeSFTPUsername(c.username)) return Fail(InvalidDestination("SFTP username is required."));
  if (c.auth_method.empty()) c.auth_method = "password";
  if (c.auth_method == "key" || c.auth_method == "ssh_key") c.auth_method = "private_key";
  if (c.auth_method != "password" && c.auth_method != "private_key") {
    return Fail(encerr::Error::New("invalid_destination",
                                   "SFTP authentication must be password or private_key.",
                                   json{{"auth_method", c.auth_method}}));
  }
  if (!c.base_directory.empty()) {
    auto base = NormalizeSFTPPath(c.base_directory);
    if (!base) return Fail(InvalidDestination("SFTP base directory is not valid."));
    c.base_directory = *base;
  }
  if (require_target) {
    MIRELO_ASSIGN_OR_RETURN(c.remote_path, NormalizeSFTPPath(c.remote_path));
    MIRELO_RETURN_IF_ERROR(SettleFileWriteMode(&c.write_mode, "SFTP"));
  } else {
    c.remote_path.clear();
    c.write_mode.clear();
  }
  if (!c.host_key_fingerprint.empty() && !ValidFingerprint(c.host_key_fingerprint)) {
    return Fail(InvalidDestination(
        "SFTP host key fingerprint is not valid. Use the SHA256:... form that "
        "ssh-keygen -l prints."));
  }

  auto check_key = [&]() -> Status {
    if (in.private_key.size() > kMaxKey) return Fail(InvalidDestination("SFTP private key is not valid."));
    return ParseSFTPSigner(in.private_key, in.passphrase);
  };
  const bool key_auth = c.auth_method == "private_key";
  if (require_secrets) {
    if (!key_auth) {
      if (strx::IsBlank(in.password)) return Fail(InvalidDestination("SFTP password is required."));
      in.private_key.clear();
      in.passphrase.clear();
    } else {
      if (strx::IsBlank(in.private_key)) return Fail(InvalidDestination("SFTP private key is required."));
      MIRELO_RETURN_IF_ERROR(check_key());
      in.password.clear();
    }
  } else if (key_auth && !strx::IsBlank(in.private_key)) {
    MIRELO_RETURN_IF_ERROR(check_key());
    in.password.clear();
  } else if (!key_auth && !strx::IsBlank(in.password)) {
    in.private_key.clear();
    in.passphrase.clear();
  }
  return c;
}

std::string NormalizeNewlines(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\r' && i + 1 < key.size() && key[i + 1] == '\n') continue;
    out += key[i];
  }
  return out;
}

}  // namespace

std::string SFTPConfigJSON(const SFTPConfig& c) {
  return source::ConfigWriter()
      .Add("host", c.host, false)
      .Add("port", c.port)
      .Add("username", c.username, false)
      .Add("auth_method", c.auth_method)
      .Add("base_directory", c.base_directory)
      .Add("remote_path", c.remote_path)
      .Add("write_mode", c.write_mode)
      .Add("host_key_fingerprint", c.host_key_fingerprint)
      .Build();
}

mirelo::Result<Parsed> ParseSFTP(std::string_view configuration, bool require_secrets,
                                 bool require_target) {
  SFTPInput in;
  auto read = ReadDatabaseConfig(configuration, kBadJSON, [&](const source::ConfigReader& r) -> Status {
    MIRELO_RETURN_IF_ERROR(ReadFields(r, &in.config));
    MIRELO_RETURN_IF_ERROR(r.Get("password", &in.password));
    MIRELO_RETURN_IF_ERROR(r.Get("private_key", &in.private_key));
    return r.Get("passphrase", &in.passphrase);
  });
  auto wipe = [&] {
    Secrets s{std::move(in.password), "", "", std::move(in.private_key),
              std::move(in.passphrase), {}};
    s.Clear();
  };
  if (!read) {
    wipe();
    return Fail(read.error());
  }
  auto config = Normalize(require_secrets, require_target, in);
  if (!config) {
    wipe();
    return Fail(config.error());
  }
  Parsed out;
  out.spec = Spec{"sftp", "", SFTPConfigJSON(*config)};
  out.secrets.password = std::move(in.password);
  out.secrets.private_key = std::move(in.private_key);
  out.secrets.passphrase = std::move(in.passphrase);
  return out;
}

mirelo::Result<SFTPConfig> DecodeSFTP(const Spec* spec, bool require_target) {
  if (spec == nullptr) return Fail(InvalidDestination("SFTP destination is required."));
  SFTPInput in;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      spec->configuration, kBadJSON,
      [&](const source::ConfigReader& r) { return ReadFields(r, &in.config); }));
  return Normalize(false, require_target, in);
}

mirelo::Result<std::string> NormalizeSFTPPath(std::string_view raw) {
  std::string p = strx::Trim(raw);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty()) return Fail(InvalidDestination("SFTP remote path is required."));
  const std::string lower = strx::Lower(p);
  if (lower.starts_with("sftp://") || lower.starts_with("ftp://") || p.size() > kMaxPath ||
      strx::HasControlChar(p, true)) {
    return Fail(InvalidDestination(kPathInvalid));
  }
  for (std::string_view seg : Segments(p)) {
    if (seg == "..") return Fail(InvalidDestination(kPathInvalid));
  }
  std::string cleaned = Clean(p);
  if (cleaned == "." && p != "." && p != "./") return Fail(InvalidDestination(kPathInvalid));
  if (p.ends_with('/') && cleaned != "/") cleaned += '/';
  return cleaned;
}

mirelo::Result<std::string> ResolveSFTPPath(std::string_view remote_path,
                                            std::string_view filename) {
  MIRELO_ASSIGN_OR_RETURN(std::string path, NormalizeSFTPPath(remote_path));
  if (!path.ends_with('/')) return path;
  std::string name(filename);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = security::SanitizeFilename(name);
  if (name == "upload") {
    return Fail(InvalidDestination("SFTP remote path ending with / needs the converted filename."));
  }
  std::string out = path == "/" ? "/" + name : path.substr(0, path.size() - 1) + "/" + name;
  if (out.size() > kMaxPath) return Fail(InvalidDestination(kPathInvalid));
  return out;
}

bool IsSafeSFTPHost(std::string_view host) {
  return !host.empty() && host.size() <= 253 && !HasForbiddenByte(host) &&
         host.find("..") == std::string_view::npos;
}

bool IsSafeSFTPUsername(std::string_view username) {
  return !username.empty() && username.size() <= 128 && !HasForbiddenByte(username);
}

bool SSHKeyEncrypted(std::string_view key) {
  if (key.find("ENCRYPTED") != std::string_view::npos ||
      key.find("DEK-Info") != std::string_view::npos) {
    return true;
  }
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const size_t begin = key.find(kBegin);
  if (begin == std::string_view::npos) return false;
  const size_t body = begin + kBegin.size();
  const size_t end = key.find(kEnd, body);
  if (end == std::string_view::npos) return false;
  std::string b64;
  for (char c : key.substr(body, end - body)) {
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  }
  auto raw = codec::Base64Decode(b64);
  // "openssh-key-v1\0", then the cipher name as a 32-bit length and bytes.
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!raw || raw->size() < kMagic.size() + 4 || !raw->starts_with(kMagic)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + kMagic.size();
  const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (kMagic.size() + 4 + len > raw->size()) return false;
  return raw->substr(kMagic.size() + 4, len) != "none";
}

Status ParseSFTPSigner(std::string_view key_text, std::string_view passphrase) {
  const std::string key = NormalizeNewlines(key_text);
  const bool with_passphrase = !strx::IsBlank(passphrase);
  // An encrypted key is never handed to the library without a passphrase:
  // its errors would not say why, and nothing may prompt for one.
  if (!with_passphrase && SSHKeyEncrypted(key)) {
    return Fail(InvalidDestination("This SSH private key requires a passphrase."));
  }
  const std::string pass(passphrase);
  ssh_key parsed = nullptr;
  const int rc = ssh_pki_import_privkey_base64(key.c_str(), with_passphrase ? pass.c_str() : nullptr,
                                               nullptr, nullptr, &parsed);
  if (parsed != nullptr) ssh_key_free(parsed);
  if (rc == SSH_OK) return Ok();
  if (with_passphrase) return Fail(InvalidDestination("The SSH private key or passphrase is not valid."));
  return Fail(InvalidDestination("The SSH private key is not valid."));
}

}  // namespace mirelo::destination
