// The GDAL engine without Docker: bubblewrap over a GDAL root filesystem,
// checked by running gdalinfo as the service user exactly as the server's
// sandbox engine would.
#ifndef MIRELO_SETUP_SANDBOX_H_
#define MIRELO_SETUP_SANDBOX_H_

#include <ostream>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

inline constexpr char kEngineDockerAnswer[] = "docker";
inline constexpr char kEngineSandboxAnswer[] = "sandbox";
inline constexpr char kDefaultGDALRootfs[] = "/var/cache/quarvel/gdal-rootfs";

// The command (program first) that runs gdalinfo --version in the sandbox as
// user; the sandbox's own environment is passed through env -i.
std::vector<std::string> SandboxTrialCommand(const std::string& user,
                                             const std::string& rootfs);
// The trial alone ("GDAL sandbox unavailable" on failure); the version line.
Result<std::string> SandboxTrial(const ctx::Context& c, Host& host,
                                 const std::string& user,
                                 const std::string& rootfs);
// bubblewrap (installed with apt-get when missing), the root filesystem
// (built with the packaged gdal-rootfs.sh when missing), then the trial.
Result<std::string> EnsureSandboxEngine(const ctx::Context& c, Host& host,
                                        std::ostream* out, const Paths& paths,
                                        const std::string& rootfs);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_SANDBOX_H_
