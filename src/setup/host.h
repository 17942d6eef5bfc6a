// Host: every probe and change the setup tool makes on the machine goes
// through this interface, so a step can be run against another host in a
// test. SystemHost is the real machine.
#ifndef MIRELO_SETUP_HOST_H_
#define MIRELO_SETUP_HOST_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"

namespace mirelo::setup {

// What lstat tells about a path (links are not followed).
struct FileInfo {
  bool is_dir = false;
  bool is_link = false;
  bool is_regular = false;
  unsigned mode = 0;  // permission bits
  int64_t size = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual Status CanExecute(const std::string& user,
                            const std::string& path) = 0;
  // Gives path to user and group. Does nothing for an empty user. A symbolic
  // link is refused, never followed: the data directory is writable by the
  // service user, who could otherwise point a name at a system file.
  virtual Status Chown(const std::string& path, const std::string& user,
                       const std::string& group) = 0;
  virtual bool ContainerExists(const std::string& name) = 0;
  virtual Status Dial(const std::string& network, const std::string& address,
                      std::chrono::milliseconds timeout) = 0;
  virtual Result<int> HTTPGet(const ctx::Context& c,
                              const std::string& url) = 0;
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  // The combined output, also when the command failed; the error tells
  // why (start failure, exit status, kill).
  struct RunResult {
    std::string output;
    Status status;
  };
  virtual RunResult Run(const ctx::Context& c, const std::string& name,
                        const std::vector<std::string>& args) = 0;
  virtual bool UnitExists(const std::string& name) = 0;
  virtual bool UserExists(const std::string& name) = 0;
  virtual bool UserInGroup(const std::string& user,
                           const std::string& group) = 0;
  // Creates missing parents (0755); a new file gets mode, an existing one
  // is truncated and keeps its permissions.
  virtual Status WriteFile(const std::string& path, std::string_view data,
                           unsigned mode) = 0;

  // Reads a file the service user may have replaced (the key file): a
  // symbolic link is refused, so no root-only file is ever copied out.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Fails (tagged "not_exist" when missing) like lstat.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual Status MkdirAll(const std::string& path, unsigned mode) = 0;
  // Sets the permission bits without following a symbolic link.
  virtual Status Chmod(const std::string& path, unsigned mode) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
};

class SystemHost : public Host {
 public:
  Status CanExecute(const std::string& user, const std::string& path) override;
  Status Chown(const std::string& path, const std::string& user,
               const std::string& group) override;
  bool ContainerExists(const std::string& name) override;
  Status Dial(const std::string& network, const std::string& address,
              std::chrono::milliseconds timeout) override;
  Result<int> HTTPGet(const ctx::Context& c, const std::string& url) override;
  Result<std::string> LookPath(const std::string& name) override;
  RunResult Run(const ctx::Context& c, const std::string& name,
                const std::vector<std::string>& args) override;
  bool UnitExists(const std::string& name) override;
  bool UserExists(const std::string& name) override;
  bool UserInGroup(const std::string& user, const std::string& group) override;
  Status WriteFile(const std::string& path, std::string_view data,
                   unsigned mode) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Status MkdirAll(const std::string& path, unsigned mode) override;
  Status Chmod(const std::string& path, unsigned mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
};

// The shared real host.
Host& DefaultHost();

// Trimmed; beyond limit bytes cut and "…" appended.
std::string Truncate(std::string_view text, size_t limit);
std::string ErrString(const Status& status);
std::string FirstLine(std::string_view text);
// Whether a trial run of the server program failed because it could not be
// executed at all, rather than because it refused its configuration.
bool IsExecFailure(std::string_view output, const Status& status);
// The first of names (the name, not its path) that LookPath finds.
std::string CommandExists(Host& host, const std::vector<std::string>& names);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_HOST_H_
