// The server program with Google's endpoints replaced by a local stand-in:
// `quarvel_gdrive_test_server <base URL>` serves exactly as `quarvel` does,
// except that the Drive client and the OAuth client talk to <base URL>.
// The replacement exists only in this test binary, never in a setting.
#include <cstdio>
#include <string>

#include "cmd/mirelo/server.h"
#include "cmd/mirelo/startup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarvel_gdrive_test_server <google base URL>\n");
    return 2;
  }
  const std::string base = argv[1];
  mirelo::cmd::GoogleEndpoints google{.drive = base + "/drive/v3/",
                                      .auth = base + "/o/oauth2/auth",
                                      .token = base + "/token",
                                      .revoke = base + "/revoke"};
  return mirelo::cmd::RunServerWith(google);
}
