// The Docker engine the server's GDAL work runs in, usable by the service
// user, and the pinned GDAL image on the host. The engine is installed from
// Docker's own APT repository, on Ubuntu 24.04 amd64 only.
#ifndef MIRELO_SETUP_DOCKER_H_
#define MIRELO_SETUP_DOCKER_H_

#include <map>
#include <ostream>
#include <string>

#include "ctx/context.h"
#include "encerr/result.h"
#include "setup/host.h"
#include "setup/paths.h"
#include "setup/prompt.h"

namespace mirelo::setup {

struct DockerPlatform {
  std::string id;
  std::string version_id;
  std::string codename;
  std::string arch;
  std::string machine;

  bool InstallSupported() const {
    return id == "ubuntu" && version_id == "24.04" && arch == "amd64";
  }
};

inline constexpr char kDockerRefusal[] =
    "automatic Docker Engine installation is supported on Ubuntu 24.04 LTS "
    "amd64 only";

std::map<std::string, std::string> ParseOSRelease(std::string_view text);
// Found so far is returned in platform also on failure.
// Whether Docker is on the host or can be installed by EnsureDocker; when
// neither, the sandbox engine is the engine offered first.
bool DockerAvailableOrInstallable(const ctx::Context& c, Host& host);

Status DetectDockerPlatform(const ctx::Context& c, Host& host,
                            DockerPlatform& platform);

struct DockerStep {
  std::ostream* out = nullptr;
  bool non_interactive = false;
  Prompter* prompter = nullptr;  // null: a terminal prompter on fd 0
};

Status EnsureDocker(const ctx::Context& c, Host& host, const std::string& user,
                    const DockerStep& step);
// The version line gdalinfo prints in the image, or the pinned version.
Result<std::string> EnsureGDALImage(const ctx::Context& c, Host& host,
                                    std::ostream* out, const Pins& pins);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_DOCKER_H_
