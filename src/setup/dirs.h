// The configuration and data directories and the files the service user
// must own, made before the environment file is written.
#ifndef MIRELO_SETUP_DIRS_H_
#define MIRELO_SETUP_DIRS_H_

#include <string>
#include <vector>

#include "encerr/result.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

struct OwnedRuntimeFile {
  std::string path;
  unsigned mode;
};

// DataDir, then "jobs" and "sync" in it.
std::vector<std::string> RuntimeDataDirs(const Paths& paths);
// The key file (0600), then the database (0640).
std::vector<OwnedRuntimeFile> RuntimeOwnedFiles(const Paths& paths);

// Failures are "Required directories" with the cause.
Status EnsureDirs(Host& host, const Paths& paths);
Status EnsureRuntimeDataOwnership(Host& host, const Paths& paths);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_DIRS_H_
