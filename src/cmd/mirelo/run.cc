#include "cmd/mirelo/run.h"

#include <sys/stat.h>

#include "cmd/mirelo/admin.h"
#include "cmd/mirelo/server.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::cmd {

// The two "#" stand in one column.
const char kUsage[] =
    "Usage:\n"
    "  quarvel                 # run Quarvel server\n"
    "  quarvel admin <command> # local admin operations\n"
    "\n"
    "Admin commands:\n"
    "  quarvel admin list-users\n"
    "  quarvel admin reset-password <username>\n";

int Run(const std::vector<std::string>& args) {
  // The database, its -wal and -shm files, previews and job files are for
  // the service's user and group only, whoever created them.
  ::umask(027);
  if (args.empty()) return RunServer();
  const std::string word = strx::Lower(strx::TrimUnicodeSpace(args[0]));
  if (word == "-h" || word == "help" || word == "--help") {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (word == "admin") {
    return RunAdmin(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return RunServer();
}

}  // namespace mirelo::cmd
