// The local administration commands (`quarvel admin ...`).
#ifndef MIRELO_CMD_MIRELO_ADMIN_H_
#define MIRELO_CMD_MIRELO_ADMIN_H_

#include <string>
#include <vector>

namespace mirelo::cmd {

// Runs one administration command with the arguments after "admin".
// Returns the exit status: 0 success, 1 failure, 2 wrong use.
int RunAdmin(const std::vector<std::string>& args);

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_ADMIN_H_
