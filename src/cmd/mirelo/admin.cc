#include "cmd/mirelo/admin.h"

#include <cstdio>

namespace mirelo::cmd {

// The commands need the application database and the accounts service;
// until those are part of the program this says so plainly.
int RunAdmin(const std::vector<std::string>& /*args*/) {
  std::fputs(
      "quarvel admin: the administration commands are not available in this "
      "build yet\n",
      stderr);
  return 1;
}

}  // namespace mirelo::cmd
