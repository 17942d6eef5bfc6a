/*
 * Implements the root-only `quarvel admin` commands. RunAdmin checks the effective user, loads the
 * fixed environment files, resolves the data directory, opens the application database and builds
 * the accounts service; only then does it dispatch on the command word to RunAdminListUsers or
 * RunAdminResetPassword. Database files that this root process creates in an existing data
 * directory are handed to that directory's owner twice, after opening and again after the command,
 * so the service user can still write them. The list command renders its rows through TabWriter,
 * and the reset command reads the new password twice with ReadHidden on a terminal with echo off.
 */
#include "cmd/mirelo/admin.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "appdb/db.h"
#include "auth/service.h"
#include "config/envfile.h"
#include "encerr/quote.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::cmd {

namespace {

// Printed alone for help on standard output and for wrong use on standard error.
constexpr char kAdminUsage[] =
    "Usage:\n"
    "  quarvel admin list-users\n"
    "  quarvel admin reset-password <username>\n";

constexpr char kDefaultAdminDataDir[] = "/var/lib/mirelo";

// Message and line feed go out in one write and are flushed at once, so the text precedes the
// exit.
void PrintErr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The database files an admin command may create in the data directory.
std::vector<std::string> DatabaseFiles(const std::string& data_dir) {
  // The database plus the write-ahead log and shared-memory files that SQLite keeps beside it in
  // WAL mode.
  const std::string db = appdb::DB::Path(data_dir);
  return {db, db + "-wal", db + "-shm"};
}

// The system's reason in lower case, as the other path errors word it.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "No such file or directory", for example, becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing and is never
  // recorded as created.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void TabWriter::Row(const std::vector<std::string>& cells) {
  rows_.push_back(cells);
}

std::string TabWriter::Render() const {
  // Cells are separated by tabs and each row ends in a line feed, so every
  // cell but the last of a row ends a column; the last is written as is.
  std::vector<size_t> widths;
  // Widths come from every cell but a row's last; with USERNAME (8), Admin and bob the first
  // column is 8 + 2 = 10 wide, so "Admin" is followed by five spaces.
  for (const auto& row : rows_) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) {
        // Each column's width is the same for every row, so a cell is padded by that width minus
        // its own length.
        const size_t w = std::max<size_t>(widths[i] + kPadding, kMinWidth);
        out.append(w - row[i].size(), ' ');
      }
    }
    out += '\n';
  }
  return out;
}

bool AdminPrivileged() { return ::geteuid() == 0; }

Status LoadAdminEnv() { return config::LoadFixedEnvFiles(); }

Result<std::string> ResolveDataDir() {
  const char* raw = std::getenv("MIRELO_DATA_DIR");
  // MIRELO_DATA_DIR="data" run from /srv gives /srv/data; unset or blank gives /var/lib/mirelo.
  std::string dir(strx::TrimUnicodeSpace(raw == nullptr ? "" : raw));
  if (dir.empty()) dir = kDefaultAdminDataDir;
  if (dir[0] == '/') return storage::CleanJoin({dir});
  std::string cwd(4096, '\0');
  // The buffer doubles while getcwd reports ERANGE; any other errno ends with a getwd error.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return Fail(encerr::Error(std::string("getwd: ") + std::strerror(errno)));
    }
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer's trailing NULs so the join sees only the path.
  cwd.resize(std::strlen(cwd.c_str()));
  return storage::CleanJoin({cwd, dir});
}

void PrintAdminUsage(std::FILE* out) {
  std::fputs(kAdminUsage, out);
  std::fflush(out);
}

Status GiveToDirectoryOwner(const std::string& dir,
                            const std::vector<std::string>& created) {
  struct stat dst;
  // stat follows a link, so the owner copied is that of the directory itself.
  if (::stat(dir.c_str(), &dst) != 0) {
    return Fail(storage::PathError("stat", dir, errno));
  }
  for (const std::string& path : created) {
    struct stat fst;
    if (::lstat(path.c_str(), &fst) != 0) continue;  // SQLite removed it
    // Files already owned by the directory's user and group are left alone.
    if (fst.st_uid == dst.st_uid && fst.st_gid == dst.st_gid) continue;
    // lchown changes a link itself, never its target; the first failure stops the loop and leaves
    // the later paths as they are.
    if (::lchown(path.c_str(), dst.st_uid, dst.st_gid) != 0) {
      return Fail(storage::PathError("chown", path, errno));
    }
  }
  return Ok();
}

Result<std::string> ReadHidden(std::string_view prompt) {
  // Echo goes off before the prompt shows, so nothing typed after it can
  // appear on the screen.
  struct termios saved;
  // tcgetattr fails when standard input is not a terminal; its errno is kept before the prompt's
  // writes can change it.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  const int tty_err = errno;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW: what was typed ahead of the prompt stays readable.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  // The prompt and a line end still appear, so the output reads "New password: \n" before the
  // error.
  if (!terminal) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return Fail(encerr::Error("read password: " + ErrnoText(tty_err)));
  }
  // Read byte by byte so nothing past the line end is taken from the
  // terminal (the second prompt reads it).
  std::string line;
  bool ended = false;
  int read_err = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // An interrupted read is retried; end of input or a line feed ends the line.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = errno;
      break;
    }
    if (n == 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line += c;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  // Echo has been restored and the line end written before any error is returned.
  if (read_err != 0) {
    return Fail(encerr::Error("read password: " + ErrnoText(read_err)));
  }
  // End of input with nothing typed fails; a partial line without a line feed is returned as it
  // is.
  if (!ended && line.empty()) return Fail(encerr::Error("read password: EOF"));
  // A line typed as "secret\r\n" yields "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int RunAdminListUsers(auth::Service& accounts) {
  Result<std::vector<auth::AdminUserRecord>> users = accounts.AdminListUsers();
  if (!users) {
    PrintErr(users.error().Text());
    return 1;
  }
  TabWriter table;
  table.Row({"USERNAME", "ROLE", "ACCOUNT_KIND", "ACCOUNT_STATUS", "DISABLED",
             "SUPERADMIN", "MUST_CHANGE_PASSWORD"});
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const auth::AdminUserRecord& u : *users) {
    std::string name(strx::TrimUnicodeSpace(u.username));
    // Accounts without a local username get a placeholder, so the column is never blank.
    if (name.empty()) name = "(no local username)";
    table.Row({name, u.role, u.account_kind, u.account_status, flag(u.disabled),
               flag(u.is_superadmin), flag(u.must_change_password)});
  }
  const std::string text = table.Render();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int RunAdminResetPassword(auth::Service& accounts,
                          const std::vector<std::string>& args) {
  // Exactly one argument, the username, is accepted; none or two are wrong use with status 2.
  if (args.size() != 1) {
    PrintErr("usage: quarvel admin reset-password <username>");
    return 2;
  }
  // Surrounding Unicode space is removed before both the lookup and the success message.
  const std::string username(strx::TrimUnicodeSpace(args[0]));
  Result<std::string> first = ReadHidden("New password: ");
  if (!first) {
    PrintErr(first.error().Text());
    return 1;
  }
  Result<std::string> second = ReadHidden("Repeat new password: ");
  if (!second) {
    PrintErr(second.error().Text());
    return 1;
  }
  // The two entries must match byte for byte; otherwise nothing is changed.
  if (*first != *second) {
    PrintErr("passwords do not match");
    return 1;
  }
  Status st = accounts.AdminResetPassword(username, *first, true);
  if (!st) {
    const encerr::Error& err = st.error();
    // An error with a code shows only its message, such as "The username could not be found.";
    // others show their full text.
    PrintErr(err.code().empty() ? err.Text() : err.message());
    return 1;
  }
  std::string out = "password updated for " + username + "\n" +
                    "user must change password at next sign-in\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int RunAdmin(const std::vector<std::string>& args) {
  // Checked first, so a non-root caller touches neither the environment files nor the data
  // directory.
  if (!AdminPrivileged()) {
    PrintErr("quarvel admin must run as root (sudo quarvel admin ...)");
    return 1;
  }
  if (Status st = LoadAdminEnv(); !st) {
    PrintErr(st.error().Text());
    return 1;
  }
  Result<std::string> data_dir = ResolveDataDir();
  if (!data_dir) {
    PrintErr(data_dir.error().Text());
    return 1;
  }
  // Files created here as root in a directory the service user owns must
  // stay writable by the service: they get the directory's owner.
  const bool dir_existed = Exists(*data_dir);
  // Only database files missing at this point are recorded, so files that already existed keep
  // their owner.
  std::vector<std::string> created;
  for (const std::string& f : DatabaseFiles(*data_dir)) {
    if (!Exists(f)) created.push_back(f);
  }
  Result<std::unique_ptr<appdb::DB>> db = appdb::DB::Open(*data_dir);
  if (!db) {
    PrintErr(db.error().Text());
    return 1;
  }
  // Only a directory that existed before opening has an owner to copy.
  if (dir_existed) {
    if (Status st = GiveToDirectoryOwner(*data_dir, created); !st) {
      PrintErr(st.error().Text());
      return 1;
    }
  }
  Result<std::unique_ptr<auth::Service>> accounts =
      auth::Service::New((*db)->SQL(), auth::ServiceOptions{});
  if (!accounts) {
    PrintErr(accounts.error().Text());
    return 1;
  }
  // The command word is read only after the database opens, so even a bare `admin` creates it.
  if (args.empty()) {
    PrintAdminUsage(stderr);
    return 2;
  }
  // The word is trimmed and lower-cased, so " LIST-USERS " and "HELP" both match.
  const std::string word = strx::Lower(strx::TrimUnicodeSpace(args[0]));
  int status = 0;
  if (word == "-h" || word == "help" || word == "--help") {
    PrintAdminUsage(stdout);
  } else if (word == "list-users") {
    status = RunAdminListUsers(**accounts);
  } else if (word == "reset-password") {
    status = RunAdminResetPassword(
        **accounts, std::vector<std::string>(args.begin() + 1, args.end()));
  } else {
    // The quoted word is the raw argument, with its spaces and case kept.
    PrintErr("unknown admin command " + encerr::Quote(args[0]));
    PrintAdminUsage(stderr);
    status = 2;
  }
  // A reset opens the write-ahead files only now.
  if (dir_existed) {
    if (Status st = GiveToDirectoryOwner(*data_dir, created); !st) {
      PrintErr(st.error().Text());
      return 1;
    }
  }
  return status;
}

}  // namespace mirelo::cmd
