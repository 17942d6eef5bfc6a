/*
 * Runs setup on the arguments after the program name; its result is the exit code.
 */
#include <string>
#include <vector>

#include "setup/setup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return mirelo::setup::RunSetup(args);
}
