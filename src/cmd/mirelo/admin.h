// The local administration commands (`quarvel admin ...`): they work on the
// application database of an installed server directly, without the HTTP
// server and without signing in, and only for root.
#ifndef MIRELO_CMD_MIRELO_ADMIN_H_
#define MIRELO_CMD_MIRELO_ADMIN_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::auth {
class Service;
}

namespace mirelo::cmd {

// Runs one administration command with the arguments after "admin".
// Returns the exit status: 0 success, 1 failure, 2 wrong use. Root, the
// fixed environment files, the data directory and an openable database come
// before everything else, the help words included.
int RunAdmin(const std::vector<std::string>& args);

// The effective user id is 0.
bool AdminPrivileged();

// Applies mirelo.env (working directory), /etc/mirelo/mirelo.env and
// /usr/share/quarvel/runtime.env when they exist; MIRELO_CONFIG is ignored.
Status LoadAdminEnv();

// MIRELO_DATA_DIR trimmed, or /var/lib/mirelo when empty, made absolute and
// cleaned.
Result<std::string> ResolveDataDir();

void PrintAdminUsage(std::FILE* out);

int RunAdminListUsers(auth::Service& accounts);
int RunAdminResetPassword(auth::Service& accounts,
                          const std::vector<std::string>& args);

// Writes prompt on standard output, reads one line from the terminal on
// standard input with echo off, then writes a line end (also on failure).
// Fails when standard input is not a terminal or at end of input.
Result<std::string> ReadHidden(std::string_view prompt);

// Gives each path of created that exists the owner and group of dir.
Status GiveToDirectoryOwner(const std::string& dir,
                            const std::vector<std::string>& created);

// Aligns tab-separated cells into columns: each column but a row's last is
// as wide as its widest cell plus two spaces (at least two wide); the last
// cell of a row is not padded.
class TabWriter {
 public:
  void Row(const std::vector<std::string>& cells);
  std::string Render() const;

 private:
  static constexpr size_t kPadding = 2;
  static constexpr size_t kMinWidth = 2;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_ADMIN_H_
