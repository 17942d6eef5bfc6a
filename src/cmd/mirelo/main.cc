/*
 * Hands the command-line arguments, without the program name, to Run.
 */
#include <string>
#include <vector>

#include "cmd/mirelo/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return mirelo::cmd::Run(args);
}
