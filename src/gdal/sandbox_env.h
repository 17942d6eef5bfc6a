// Test support: one sandbox runtime over the real GDAL rootfs, started once
// for the whole test binary (start-up runs the real driver discovery).
#ifndef MIRELO_GDAL_SANDBOX_ENV_H_
#define MIRELO_GDAL_SANDBOX_ENV_H_

#include <filesystem>
#include <string>

#include "gdal/runtime.h"

namespace mirelo::gdal {

// MIRELO_GDAL_ROOTFS, else the cached rootfs.
std::string RootfsPath();
RuntimeOptions SandboxOptions();
// The started runtime; null when start-up failed (which fails the tests).
const Runtime* SharedSandbox();

// A fresh job directory per test, removed afterwards.
std::filesystem::path MakeJobDir(const std::string& name);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_SANDBOX_ENV_H_
