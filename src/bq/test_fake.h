// Test helper: tests/fakes/bigquery.py on a loopback port with a fresh RSA
// service-account key, and the client endpoints that reach it. Used by the
// tests of bq and of the packages built on it; not part of the library.
#ifndef MIRELO_BQ_TEST_FAKE_H_
#define MIRELO_BQ_TEST_FAKE_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bq/client.h"
#include "httpc/client.h"

namespace mirelo::bq::testing {

// The project and client email are written into every key file, and the email is also passed to
// the fake on its command line.
inline constexpr char kFakeProject[] = "quarvel-test";
inline constexpr char kFakeClientEmail[] =
    "loader@quarvel-test.iam.gserviceaccount.com";

// Reads a whole file in binary mode; used for the PEM keys and the modulus output.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A service-account key file around a PEM private key.
inline std::string KeyJSON(const std::string& pem) {
  // The private_key_id is fixed, so only the PEM differs between Key and ForeignKey.
  return nlohmann::json{{"type", "service_account"},
                        {"project_id", kFakeProject},
                        {"private_key_id", "0123456789abcdef"},
                        {"private_key", pem},
                        {"client_email", kFakeClientEmail},
                        {"token_uri", "https://attacker.example/token"}}
      .dump(2);
}

class FakeBigQuery {
 public:
  FakeBigQuery() {
    // The process id plus a random suffix gives each fake its own key directory, which the
    // destructor removes.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvel-bq-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // Two RSA keys: sa.pem is the one whose modulus the fake receives, and other.pem backs
    // ForeignKey.
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
        d + "/sa.pem 2>/dev/null");
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
        d + "/other.pem 2>/dev/null");
    Run("openssl rsa -in " + d + "/sa.pem -noout -modulus > " + d +
        "/modulus 2>/dev/null");
    pem_ = ReadAll(d + "/sa.pem");
    other_pem_ = ReadAll(d + "/other.pem");
    std::string modulus = ReadAll(d + "/modulus");
    // openssl prints "Modulus=" before the hex digits; only the text after '=' is kept, with
    // trailing newlines removed.
    modulus = modulus.substr(modulus.find('=') + 1);
    while (!modulus.empty() && (modulus.back() == '\n')) modulus.pop_back();

    // The child's stdout is wired to this pipe so that the parent can read the port line the fake
    // prints.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script =
        std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/bigquery.py";
    // In the child, a failed exec exits with 127 through _exit, so none of the parent's cleanup
    // runs twice.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), "--client-email",
               kFakeClientEmail, "--modulus", modulus.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time up to the first newline, then closes the pipe, so later output from
    // the fake is never read.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // The line must start with "PORT "; anything else, including an early exit of the child,
    // throws with whatever text was read.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake: " + line);
    port_ = line.substr(5);
  }
  // Stops the fake with SIGTERM and waits for it, then deletes the key directory, ignoring removal
  // errors.
  ~FakeBigQuery() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeBigQuery(const FakeBigQuery&) = delete;
  FakeBigQuery& operator=(const FakeBigQuery&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + port_; }
  // The key the fake accepts, and one with a private key it does not know.
  std::string Key() const { return KeyJSON(pem_); }
  std::string ForeignKey() const { return KeyJSON(other_pem_); }
  const std::string& pem() const { return pem_; }

  Endpoints endpoints() const {
    Endpoints e;
    e.token_url = Base() + "/token";
    e.api_base = Base() + "/bigquery/v2";
    e.upload_base = Base() + "/upload/bigquery/v2";
    e.guard = [](const ctx::Context&, const std::string& host)
        -> Result<std::vector<security::IP>> {
      if (host == "127.0.0.1") {
        return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
      }
      return Fail("only the fake is reachable in tests");
    };
    // A 5 ms poll interval keeps the tests that poll for results fast.
    e.poll_interval = std::chrono::milliseconds(5);
    return e;
  }

  // A test hook of the fake (GET, or POST with an empty body).
  nlohmann::json Hook(const std::string& path, bool post = false) const {
    httpc::Options o;
    // Reuses the endpoints' guard, so hooks can reach only the loopback fake.
    o.guard = endpoints().guard;
    httpc::Request r;
    r.method = post ? "POST" : "GET";
    r.url = Base() + path;
    if (post) r.body = httpc::BytesBody("");
    auto res = httpc::Client(o).Do(ctx::Context::Background(), r);
    // A transport failure throws; the response status is not checked, and the body must parse as
    // JSON.
    if (!res) throw std::runtime_error("fake hook failed");
    return nlohmann::json::parse(res->body);
  }

 private:
  // Any non-zero exit of the shell command throws, with the command as the message.
  static void Run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd);
  }

  std::filesystem::path dir_;
  std::string pem_, other_pem_, port_;
  pid_t pid_ = -1;
};

}  // namespace mirelo::bq::testing

#endif  // MIRELO_BQ_TEST_FAKE_H_
