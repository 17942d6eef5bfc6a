// The entry of the server program: command words and the usage text.
#ifndef MIRELO_CMD_MIRELO_RUN_H_
#define MIRELO_CMD_MIRELO_RUN_H_

#include <cstdio>
#include <string>
#include <vector>

namespace mirelo::cmd {

// The usage printed for "-h", "help" and "--help".
extern const char kUsage[];

// Dispatches on the first argument (trimmed, lower-cased): the help words
// print the usage on standard output (status 0); "admin" runs RunAdmin with
// the arguments after it, unchanged; anything else, or nothing, runs the
// server. Returns the exit status.
int Run(const std::vector<std::string>& args);

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_RUN_H_
