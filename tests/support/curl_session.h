// A console session of the end-to-end tests: curl against the child server
// on 127.0.0.1 with one cookie jar and the same-origin header the server
// asks of writes; every answer body is kept so a test can check that no
// secret ever came back.
#ifndef QUARVEL_TESTS_SUPPORT_CURL_SESSION_H_
#define QUARVEL_TESTS_SUPPORT_CURL_SESSION_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace quarvel_testing {

class CurlSession {
 public:
  // dir holds the jar and the temporary files; answers (may be null)
  // receives every body.
  CurlSession(std::string dir, int port, std::string* answers = nullptr,
              std::string jar = "")
      : dir_(std::move(dir)),
        port_(port),
        answers_(answers),
        jar_(jar.empty() ? dir_ + "/jar" : std::move(jar)) {}

  // The quoted address of path on the server.
  std::string URL(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
  }
  // The cookie jar and Origin arguments.
  std::string Jar() const {
    return "-b " + jar_ + " -c " + jar_ + " -H 'Origin: http://127.0.0.1:" +
           std::to_string(port_) + "'";
  }
  // One curl run with args (give Jar() and URL(...) yourself). With a
  // body_file the body is left in that file (a download) and not read.
  HttpReply Curl(const std::string& args, const std::string& body_file = "") const {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const std::string head = dir_ + "/h" + std::to_string(n);
    const std::string body = body_file.empty() ? dir_ + "/b" + std::to_string(n) : body_file;
    HttpReply r;
    std::string code = Shell("curl -sS --max-time 180 -o " + body + " -D " + head +
                             " -w '%{http_code}' " + args + " 2>/dev/null");
    r.status = std::atoi(code.c_str());
    r.head = ReadFile(head);
    std::filesystem::remove(head);
    if (!body_file.empty()) return r;
    r.body = ReadFile(body);
    std::filesystem::remove(body);
    if (answers_ != nullptr) *answers_ += r.body;
    return r;
  }
  HttpReply Get(const std::string& path, const std::string& body_file = "") const {
    return Curl(Jar() + " " + URL(path), body_file);
  }
  HttpReply SendJSON(const std::string& method, const std::string& path,
                     const nlohmann::json& body) const {
    static std::atomic<int> counter{0};
    const std::string f = dir_ + "/req" + std::to_string(++counter) + ".json";
    std::ofstream(f) << body.dump();
    HttpReply r = Curl(Jar() + " -X " + method +
                       " -H 'Content-Type: application/json' --data-binary @" + f + " " +
                       URL(path));
    std::filesystem::remove(f);
    return r;
  }
  HttpReply PostJSON(const std::string& path, const nlohmann::json& body) const {
    return SendJSON("POST", path, body);
  }
  // A multipart upload of file as the form field "file"; extra holds
  // further curl arguments (other form fields, headers).
  HttpReply Upload(const std::string& path, const std::string& file,
                   const std::string& extra = "") const {
    return Curl(Jar() + " -F 'file=@" + file + "' " + extra + " " + URL(path));
  }

  // Signs the bootstrap administrator in; when the server asks for a new
  // password, changes it to new_password. The sign-in's answer.
  HttpReply SignInBootstrap(const std::string& user, const std::string& password,
                            const std::string& new_password) const {
    HttpReply r = PostJSON("/api/v1/auth/login", {{"username", user}, {"password", password}});
    if (r.JSON().value("must_change_password", false)) {
      PostJSON("/api/v1/auth/change-password",
               {{"current_password", password}, {"password", new_password}});
    }
    return r;
  }

 private:
  std::string dir_;
  int port_;
  std::string* answers_;
  std::string jar_;
};

// Spawns bin in dir with env, its output in log, and waits up to 90 s for
// GET /api/v1/system to answer 200. The child's pid, or -1 when it ended.
inline pid_t StartReadyServer(const char* bin, const std::string& dir, int port,
                              const std::map<std::string, std::string>& env,
                              const std::string& log) {
  pid_t pid = SpawnServer(bin, dir, EnvLines(env), log);
  CurlSession probe(dir, port);
  WaitUntilReady(
      pid, [&] { return probe.Curl(probe.URL("/api/v1/system")).status == 200; },
      std::chrono::seconds(90), std::chrono::milliseconds(200));
  return pid;
}


// Creates the member username with password as admin and signs member in
// as that user. The first answer that is not a success, or the sign-in's.
inline HttpReply AddSignedInMember(const CurlSession& admin, const CurlSession& member,
                                   const std::string& username, const std::string& password,
                                   const std::string& display_name = "Bob") {
  HttpReply made = admin.PostJSON("/api/v1/auth/users", {{"username", username},
                                                         {"password", password},
                                                         {"display_name", display_name},
                                                         {"role", "member"}});
  if (made.status != 201) return made;
  return member.PostJSON("/api/v1/auth/login", {{"username", username}, {"password", password}});
}

// Ends a suite: stops its server, kills the helper processes it started
// (fakes, fixture servers; 0 or less stands for none) and removes its
// directory.
template <typename Pids>
void EndSuite(pid_t& server, const Pids& helpers, std::filesystem::path*& dir) {
  StopServer(server);
  for (int pid : helpers) {
    if (pid > 0) Shell("kill " + std::to_string(pid) + " 2>/dev/null");
  }
  if (dir != nullptr) {
    std::filesystem::remove_all(*dir);
    delete dir;
    dir = nullptr;
  }
}
inline void EndSuite(pid_t& server, std::initializer_list<int> helpers,
                     std::filesystem::path*& dir) {
  EndSuite<std::initializer_list<int>>(server, helpers, dir);
}

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_CURL_SESSION_H_
