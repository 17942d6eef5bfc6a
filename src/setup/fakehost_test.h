// A recording Host for the steps that drive Docker, QGIS, Certbot, systemd
// and APT, none of which run on a test machine. Commands are answered from
// a script by their leading words; files and users are the real ones, so
// the steps still write into a scratch directory.
#ifndef MIRELO_SETUP_FAKEHOST_TEST_H_
#define MIRELO_SETUP_FAKEHOST_TEST_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "setup/host.h"

namespace mirelo::setup::testing {

class FakeHost : public SystemHost {
 public:
  struct Reply {
    std::string output;
    bool ok = true;
  };

  // Commands on the search path (LookPath answers "/usr/bin/<name>").
  std::set<std::string> commands;
  // "docker image inspect" -> reply; the longest matching prefix of the
  // command line (name and arguments joined by spaces) wins. Unscripted
  // commands succeed without output.
  std::map<std::string, Reply> replies;
  // Called for each command before the reply is chosen (to change state).
  std::function<void(const std::string& line)> on_run;
  std::set<std::string> users;
  std::set<std::string> docker_group;
  std::map<std::string, int> http_status;  // URL -> status; missing: error
  std::set<std::string> dialable;
  Status can_execute;
  bool use_real_can_execute = false;

  // Set: WriteFile keeps the files here instead of on the disk (for the
  // system paths the steps write, such as APT's source lists).
  bool record_writes = false;
  std::map<std::string, std::string> written;

  std::vector<std::string> ran;

  Status WriteFile(const std::string& path, std::string_view data,
                   unsigned mode) override {
    if (!record_writes) return SystemHost::WriteFile(path, data, mode);
    written[path] = std::string(data);
    return {};
  }

  Status CanExecute(const std::string& user, const std::string& path) override {
    if (use_real_can_execute) return SystemHost::CanExecute(user, path);
    ran.push_back("CanExecute " + user + " " + path);
    return can_execute;
  }
  Result<std::string> LookPath(const std::string& name) override {
    if (commands.count(name) == 0)
      return Fail(encerr::Error("exec: \"" + name + "\": not found"));
    return "/usr/bin/" + name;
  }
  RunResult Run(const ctx::Context& c, const std::string& name,
                const std::vector<std::string>& args) override {
    std::string line = name;
    for (const std::string& a : args) line += " " + a;
    ran.push_back(line);
    if (on_run) on_run(line);
    RunResult r;
    if (std::optional<encerr::Error> e = c.Err()) {
      r.status = Fail(*e);
      return r;
    }
    const Reply* best = nullptr;
    size_t best_len = 0;
    for (const auto& [prefix, reply] : replies) {
      if (line.compare(0, prefix.size(), prefix) == 0 &&
          prefix.size() >= best_len) {
        best = &reply;
        best_len = prefix.size();
      }
    }
    if (best != nullptr) {
      r.output = best->output;
      if (!best->ok) r.status = Fail(encerr::Error("exit status 1"));
    }
    return r;
  }
  bool UserExists(const std::string& name) override {
    return users.count(name) > 0;
  }
  bool UserInGroup(const std::string& user, const std::string& group) override {
    return group == "docker" && docker_group.count(user) > 0;
  }
  bool UnitExists(const std::string&) override { return false; }
  bool ContainerExists(const std::string&) override { return false; }
  Result<int> HTTPGet(const ctx::Context&, const std::string& url) override {
    ran.push_back("GET " + url);
    auto it = http_status.find(url);
    if (it == http_status.end())
      return Fail(encerr::Error("connection refused"));
    return it->second;
  }
  Status Dial(const std::string& network, const std::string& address,
              std::chrono::milliseconds) override {
    ran.push_back("dial " + network + " " + address);
    if (dialable.count(address) == 0)
      return Fail(encerr::Error("connection refused"));
    return {};
  }
  // Chown to the scripted users is not possible here; ownership is the
  // real host's concern and is tested in dirs.
  Status Chown(const std::string&, const std::string&,
               const std::string&) override {
    return {};
  }

  // The commands run whose line starts with prefix.
  std::vector<std::string> RanWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : ran) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }
};

}  // namespace mirelo::setup::testing

#endif  // MIRELO_SETUP_FAKEHOST_TEST_H_
