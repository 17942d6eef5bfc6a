#include "destination/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "destination/file_delivery.h"
#include "destination/sanitize.h"
#include "destination/sftp_config.h"
#include "encerr/error.h"
#include "security/guard.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kHostKeyAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "ssh-rsa,rsa-sha2-256,rsa-sha2-512";
constexpr auto kConnectTimeout = 30s;
constexpr char kNotFound[] = "The SFTP remote directory was not found.";
constexpr char kExists[] = "A file already exists at this path. Choose overwrite to replace it.";
constexpr char kUploadFallback[] = "The file could not be uploaded via SFTP.";

// Failures of the SFTP layer carry the protocol status in their tag.
constexpr std::string_view kStatusTag = "sftp_status_";
constexpr std::string_view kNetworkTag = "sftp_network";

encerr::Error Coded(std::string code, std::string message, std::string_view host,
                    std::string_view path) {
  return encerr::Error::New(std::move(code), std::move(message),
                            json{{"host", std::string(host)}, {"path", std::string(path)}});
}

encerr::Error NotReady() {
  return encerr::Error::New("job_not_ready", "The converted result is not ready for delivery.");
}

// The context's own error when it has ended (so the mapping sees a time-out
// rather than the broken connection it caused), else the text.
encerr::Error Failure(const ctx::Context& ctx, std::string text) {
  if (auto err = ctx.Err()) return encerr::Error::WithCause(std::move(text), *err);
  return encerr::Error(std::move(text));
}

int SFTPStatus(const encerr::Error& err) {
  for (const encerr::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->tag().starts_with(kStatusTag)) {
      return std::atoi(e->tag().c_str() + kStatusTag.size());
    }
  }
  return -1;
}

bool TextHas(const std::string& lower, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
    return lower.find(n) != std::string::npos;
  });
}

bool IsNotFound(const encerr::Error& err, const std::string& lower) {
  return SFTPStatus(err) == SSH_FX_NO_SUCH_FILE || TextHas(lower, {"no such file", "not found"});
}
bool IsExist(const encerr::Error& err, const std::string& lower) {
  return SFTPStatus(err) == SSH_FX_FILE_ALREADY_EXISTS ||
         TextHas(lower, {"file exists", "already exists", "ssh_fx_file_already_exists"});
}
bool IsPermission(const encerr::Error& err, const std::string& lower) {
  return SFTPStatus(err) == SSH_FX_PERMISSION_DENIED ||
         TextHas(lower, {"permission denied", "ssh_fx_permission_denied"});
}

// Owns the descriptor until the SSH session takes it over.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

std::string Address(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One TCP connection to the first address that answers within 30 s (and
// the session deadline). Texts follow the "dial tcp" form the mapping
// reads.
mirelo::Result<int> DialTCP(const ctx::Context& ctx, const SFTPConfig& c, bool strict) {
  const std::string addr = Address(c.host, c.port);
  std::vector<security::IP> ips;
  if (auto parsed = security::IP::Parse(c.host); parsed && !strict) {
    ips.push_back(*parsed);
  } else {
    auto resolved = strict ? security::ResolvePublicIPs(ctx, c.host)
                           : security::SystemLookup(ctx, c.host);
    if (!resolved) {
      // The strict guard's refusal stands as it is; a failed lookup reads
      // as the unreachable host it is.
      if (encerr::HasCode(resolved.error(), "url_not_allowed")) return Fail(resolved.error());
      return Fail(Failure(ctx, "dial tcp: lookup " + c.host + ": no such host"));
    }
    ips = std::move(*resolved);
  }
  if (ips.empty()) return Fail(Failure(ctx, "dial tcp: lookup " + c.host + ": no such host"));
  auto limit = ctx::Clock::now() + kConnectTimeout;
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  std::string last = "connection refused";
  for (const security::IP& ip : ips) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (ip.is4()) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(c.port));
      std::memcpy(&s4->sin_addr, ip.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(c.port));
      std::memcpy(&s6->sin6_addr, ip.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    Fd sock{::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return Fail(Failure(ctx, "dial tcp " + addr + ": " + std::strerror(errno)));
    int rc = ::connect(sock.fd, reinterpret_cast<sockaddr*>(&sa), len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      while (!ctx.Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - ctx::Clock::now());
        if (left <= 0ms) break;
        pollfd p{sock.fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
        if (n > 0) {
          socklen_t l = sizeof(err);
          ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &l);
          break;
        }
      }
    }
    if (err == 0) {
      // Blocking from here on: the SSH library waits on the socket itself,
      // bounded by its time-out and the watcher.
      ::fcntl(sock.fd, F_SETFL, ::fcntl(sock.fd, F_GETFL) & ~O_NONBLOCK);
      return sock.Release();
    }
    last = err == ETIMEDOUT ? "i/o timeout" : std::strerror(errno = err);
    if (err == ECONNREFUSED) last = "connection refused";
    if (ctx.Done()) break;
  }
  return Fail(Failure(ctx, "dial tcp " + addr + ": connect: " + last));
}

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }

  mirelo::Status Open(const ctx::Context& ctx, const SFTPConfig& c, const Secrets& secrets,
                      bool strict);
  // Closes the SFTP session and the SSH connection and stops the watcher;
  // acts once.
  void Close();

  sftp_session sftp() const { return sftp_; }
  encerr::Error SFTPError(const std::string& what) const;
  // Stat of a path: false with *err set on failure.
  bool Stat(const std::string& path, bool* is_dir, encerr::Error* err) const;

 private:
  mirelo::Status Authenticate(const SFTPConfig& c, const Secrets& secrets);
  void Watch();

  ctx::Context ctx_ = ctx::Context::Background();
  ssh_session ssh_ = nullptr;
  sftp_session sftp_ = nullptr;
  int fd_ = -1;
  bool ssh_owns_fd_ = false;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

void Session::Watch() {
  std::unique_lock l(mu_);
  while (!closed_) {
    if (ctx_.Done()) {
      // Makes the protocol step in progress fail at once.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    cv_.wait_for(l, 50ms);
  }
}

void Session::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (sftp_ != nullptr) sftp_free(sftp_);
  sftp_ = nullptr;
  if (ssh_ != nullptr) {
    ssh_disconnect(ssh_);
    ssh_free(ssh_);
    ssh_ = nullptr;
    if (ssh_owns_fd_) fd_ = -1;  // closed with the SSH session
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

encerr::Error Session::SFTPError(const std::string& what) const {
  const int status = sftp_ != nullptr ? sftp_get_error(sftp_) : -1;
  std::string text = what + ": " + (ssh_ != nullptr ? ssh_get_error(ssh_) : "");
  if (auto err = ctx_.Err()) return encerr::Error::WithCause(text, *err);
  switch (status) {
    case SSH_FX_NO_SUCH_FILE: text += " (no such file)"; break;
    case SSH_FX_PERMISSION_DENIED: text += " (permission denied)"; break;
    case SSH_FX_FILE_ALREADY_EXISTS: text += " (file already exists)"; break;
    default: break;
  }
  if (status > 0) return encerr::Error::Tagged(std::string(kStatusTag) + std::to_string(status), text);
  return encerr::Error::Tagged(std::string(kNetworkTag), text);
}

bool Session::Stat(const std::string& path, bool* is_dir, encerr::Error* err) const {
  sftp_attributes attrs = sftp_stat(sftp_, path.c_str());
  if (attrs == nullptr) {
    *err = SFTPError("stat " + path);
    return false;
  }
  *is_dir = attrs->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(attrs);
  return true;
}

mirelo::Status Session::Authenticate(const SFTPConfig& c, const Secrets& secrets) {
  if (c.auth_method == "private_key") {
    std::string key;
    for (size_t i = 0; i < secrets.private_key.size(); ++i) {
      if (secrets.private_key[i] == '\r' && i + 1 < secrets.private_key.size() &&
          secrets.private_key[i + 1] == '\n') {
        continue;
      }
      key += secrets.private_key[i];
    }
    MIRELO_RETURN_IF_ERROR(ParseSFTPSigner(key, secrets.passphrase));
    const std::string pass = secrets.passphrase;
    ssh_key signer = nullptr;
    const bool with_pass = !strx::TrimSpace(pass).empty();
    if (ssh_pki_import_privkey_base64(key.c_str(), with_pass ? pass.c_str() : nullptr, nullptr,
                                      nullptr, &signer) != SSH_OK) {
      return Fail(encerr::Error::New("invalid_destination", "The SSH private key is not valid."));
    }
    std::fill(key.begin(), key.end(), '\0');
    const int rc = ssh_userauth_publickey(ssh_, nullptr, signer);
    ssh_key_free(signer);
    if (rc == SSH_AUTH_SUCCESS) return Ok();
  } else {
    if (ssh_userauth_password(ssh_, nullptr, secrets.password.c_str()) == SSH_AUTH_SUCCESS) {
      return Ok();
    }
    // Keyboard-interactive: every prompt of every challenge gets the
    // password.
    int rc = ssh_userauth_kbdint(ssh_, nullptr, nullptr);
    for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 8 && !ctx_.Done(); ++rounds) {
      const int prompts = ssh_userauth_kbdint_getnprompts(ssh_);
      for (int i = 0; i < prompts; ++i) {
        ssh_userauth_kbdint_setanswer(ssh_, i, secrets.password.c_str());
      }
      rc = ssh_userauth_kbdint(ssh_, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return Ok();
  }
  if (auto err = ctx_.Err()) return Fail(encerr::Error::WithCause("ssh: authentication", *err));
  return Fail(encerr::Error(
      "ssh: handshake failed: ssh: unable to authenticate, no supported methods remain"));
}

mirelo::Status Session::Open(const ctx::Context& ctx, const SFTPConfig& c,
                             const Secrets& secrets, bool strict) {
  ctx_ = ctx;
  MIRELO_ASSIGN_OR_RETURN(fd_, DialTCP(ctx, c, strict));
  watcher_ = std::thread([this] { Watch(); });

  ssh_ = ssh_new();
  if (ssh_ == nullptr) return Fail(encerr::Error("ssh: cannot create a session"));
  // No configuration file is read (a ProxyCommand or Host block there would
  // change what we connect to), and no known-hosts file is read or written:
  // the configured fingerprint is the whole host check.
  int off = 0;
  long timeout = kSFTPSessionSeconds;
  if (auto left = ctx.Remaining()) {
    timeout = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1);
  }
  socket_t sock = fd_;
  const std::string port = std::to_string(c.port);
  const bool set =
      ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_HOST, c.host.c_str()) == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_PORT_STR, port.c_str()) == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_USER, c.username.c_str()) == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_SSH_DIR, "/nonexistent") == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
      ssh_options_set(ssh_, SSH_OPTIONS_FD, &sock) == SSH_OK;
  if (!set) return Fail(encerr::Error(std::string("ssh: ") + ssh_get_error(ssh_)));
  ssh_owns_fd_ = true;

  if (ssh_connect(ssh_) != SSH_OK) {
    return Fail(Failure(ctx, std::string("ssh: handshake failed: ") + ssh_get_error(ssh_)));
  }
  // The host key, before anything is authenticated.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(ssh_, &server_key) != SSH_OK) {
    return Fail(Failure(ctx, std::string("ssh: handshake failed: ") + ssh_get_error(ssh_)));
  }
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  const int hrc = ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
  ssh_key_free(server_key);
  std::string presented;
  if (hrc == 0) {
    presented = "SHA256:" + codec::Base64Encode(
                                std::string_view(reinterpret_cast<char*>(hash), hash_len),
                                codec::Base64Kind::kRawStd);
    ssh_clean_pubkey_hash(&hash);
  }
  if (presented.empty() || presented != c.host_key_fingerprint) {
    return Fail(encerr::Error::New(
        "sftp_host_key_mismatch",
        "The SFTP server's host key does not match the configured fingerprint.",
        json{{"host", c.host}}));
  }
  MIRELO_RETURN_IF_ERROR(Authenticate(c, secrets));

  sftp_ = sftp_new(ssh_);
  if (sftp_ == nullptr || sftp_init(sftp_) != SSH_OK) {
    return Fail(Failure(ctx, std::string("sftp: ") + ssh_get_error(ssh_)));
  }
  return Ok();
}

// The session context: the caller's deadline, or 120 s from now.
ctx::Context SessionContext(const ctx::Context& ctx) {
  if (ctx.Deadline()) return ctx;
  return ctx.WithTimeout(std::chrono::seconds(kSFTPSessionSeconds));
}

mirelo::Status Dial(const ctx::Context& ctx, Session& session, const SFTPConfig& c,
                    const Secrets& secrets, bool strict) {
  if (c.host_key_fingerprint.empty()) {
    return Fail(encerr::Error::New(
        "invalid_destination",
        "SFTP host key fingerprint is required. Add the server's SHA256 fingerprint."));
  }
  return session.Open(ctx, c, secrets, strict);
}

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mirelo::Status Upload(Session& s, int local_fd, const SFTPConfig& c, const std::string& path) {
  const std::string dir = Dir(path);
  bool is_dir = false;
  encerr::Error err("");
  if (!dir.empty() && dir != ".") {
    if (!s.Stat(dir, &is_dir, &err)) return Fail(err);
    if (!is_dir) return Fail(Coded("sftp_not_found", kNotFound, c.host, path));
  }
  const bool overwrite = c.write_mode == "overwrite";
  if (s.Stat(path, &is_dir, &err)) {
    if (is_dir) {
      return Fail(Coded("invalid_destination",
                        "The SFTP remote path is a directory. Provide a file name.", c.host, path));
    }
    if (!overwrite) return Fail(Coded("sftp_file_exists", kExists, c.host, path));
  } else if (SFTPStatus(err) != SSH_FX_NO_SUCH_FILE) {
    return Fail(err);
  }

  const std::string temp = SFTPTempPath(path);
  sftp_unlink(s.sftp(), temp.c_str());
  sftp_file remote = sftp_open(s.sftp(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (remote == nullptr) return Fail(s.SFTPError("open " + temp));
  std::optional<encerr::Error> copy_err;
  std::array<char, 32 * 1024> buf;
  while (true) {
    const ssize_t n = ::read(local_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_err = encerr::Error(std::string("read: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = sftp_write(remote, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) {
        copy_err = s.SFTPError("write " + temp);
        break;
      }
      off += w;
    }
    if (copy_err) break;
  }
  const int close_rc = sftp_close(remote);
  if (copy_err || close_rc != SSH_OK) {
    encerr::Error failure = copy_err ? *copy_err : s.SFTPError("close " + temp);
    sftp_unlink(s.sftp(), temp.c_str());
    return Fail(failure);
  }
  if (overwrite) sftp_unlink(s.sftp(), path.c_str());
  if (sftp_rename(s.sftp(), temp.c_str(), path.c_str()) == SSH_OK) return Ok();
  encerr::Error failure = s.SFTPError("rename " + temp);
  sftp_unlink(s.sftp(), temp.c_str());
  const std::string lower = strx::Lower(failure.Text());
  if (!overwrite && IsExist(failure, lower)) {
    return Fail(Coded("sftp_file_exists", kExists, c.host, path));
  }
  return Fail(Coded("sftp_upload_failed",
                    "The file was uploaded but could not be renamed to the destination path.",
                    c.host, path));
}

encerr::Error Sanitized(const encerr::Error& err, const Secrets& secrets, std::string_view host,
                        std::string_view path, std::string_view fallback) {
  return SanitizeError(MapSFTPError(err, host, path), fallback, secrets);
}

}  // namespace

std::string SFTPTempPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "." + std::string(path) + ".mirelo-upload";
  return std::string(path.substr(0, slash)) + "/." + std::string(path.substr(slash + 1)) +
         ".mirelo-upload";
}

encerr::Error MapSFTPError(const encerr::Error& err, std::string_view host,
                           std::string_view path) {
  // The kind's own codes, and the address guard's refusal in "shared"
  // deployments.
  static constexpr std::array<std::string_view, 9> kKept{
      "timeout",          "job_not_ready",          "sftp_not_found",
      "sftp_file_exists", "sftp_upload_failed",     "sftp_host_key_mismatch",
      "invalid_destination", "runtime_unavailable", "url_not_allowed"};
  if (auto coded = encerr::As(err)) {
    if (std::find(kKept.begin(), kKept.end(), coded->code()) != kKept.end()) return *coded;
  }
  const std::string lower = strx::Lower(err.Text());
  auto out = [&](const char* code, const char* message) {
    return Coded(code, message, host, path);
  };
  if (encerr::Is(err, ctx::kDeadlineExceeded) || encerr::Is(err, ctx::kCanceled)) {
    return out("timeout", "The SFTP request timed out.");
  }
  if (IsPermission(err, lower)) return out("sftp_permission_denied", "SFTP denied permission to write this path.");
  if (IsNotFound(err, lower)) return out("sftp_not_found", kNotFound);
  if (TextHas(lower, {"unable to authenticate", "no supported methods remain"})) {
    return out("sftp_auth_failed", "SFTP authentication failed. Check the username and credentials.");
  }
  if (TextHas(lower, {"no such host", "dial tcp", "connection refused", "connection reset",
                      "network is unreachable", "i/o timeout", "server misbehaving",
                      "temporary failure in name resolution"})) {
    return out("sftp_unreachable", "Could not connect to the SFTP server.");
  }
  if (TextHas(lower, {"eof", "broken pipe", "connection lost"})) {
    return out("sftp_upload_failed", "The SFTP upload was interrupted.");
  }
  if (encerr::Is(err, kNetworkTag)) return out("sftp_unreachable", "Could not connect to the SFTP server.");
  return out("sftp_upload_failed", kUploadFallback);
}

mirelo::Result<Result> DeliverSFTP(const ctx::Context& ctx, const Spec& spec,
                                   const Secrets& secrets, const Input& input) {
  if (strx::TrimSpace(input.output_path).empty()) return Fail(NotReady());
  MIRELO_ASSIGN_OR_RETURN(SFTPConfig c, DecodeSFTP(&spec, true));
  std::string name = DeliveredName(input);
  MIRELO_ASSIGN_OR_RETURN(std::string path, ResolveSFTPPath(c.remote_path, name));
  Fd local{::open(input.output_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (local.fd < 0) return Fail(NotReady());

  const ctx::Context session_ctx = SessionContext(ctx);
  Session session;
  if (auto st = Dial(session_ctx, session, c, secrets, input.strict_guard); !st) {
    return Fail(Sanitized(st.error(), secrets, c.host, path, kUploadFallback));
  }
  if (auto st = Upload(session, local.fd, c, path); !st) {
    session.Close();
    return Fail(Sanitized(st.error(), secrets, c.host, path, kUploadFallback));
  }
  session.Close();
  Result r;
  r.type = "sftp";
  r.host = c.host;
  r.path = path;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbeSFTP(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets, const Input& input) {
  MIRELO_ASSIGN_OR_RETURN(SFTPConfig c, DecodeSFTP(&spec, false));
  const ctx::Context session_ctx = SessionContext(ctx);
  Session session;
  if (auto st = Dial(session_ctx, session, c, secrets, input.strict_guard); !st) {
    return Fail(Sanitized(st.error(), secrets, c.host, "", kUploadFallback));
  }
  if (c.base_directory.empty()) return ProbeResult{"sftp", "Connected to " + c.host + "."};
  std::string dir = strx::Trim(c.base_directory);
  if (dir.ends_with('/')) dir.pop_back();
  if (dir.empty()) dir = "/";
  bool is_dir = false;
  encerr::Error err("");
  if (!session.Stat(dir, &is_dir, &err)) {
    return Fail(Sanitized(err, secrets, c.host, "", kUploadFallback));
  }
  if (!is_dir) {
    return Fail(SanitizeError(Coded("sftp_not_found", kNotFound, c.host, c.base_directory),
                              "Could not reach the SFTP path.", secrets));
  }
  return ProbeResult{"sftp", "Connected to " + c.host + " and reached " + dir + "."};
}

}  // namespace mirelo::destination
