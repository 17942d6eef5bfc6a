// The server's environment file as the setup tool writes it: rebuilt on
// every run from the answers, the settings already in the file and fixed
// defaults, in a fixed layout, replaced atomically. The secret key in it is
// kept, adopted from the server's key file, or generated only while the
// database has no users.
#ifndef MIRELO_SETUP_ENVWRITE_H_
#define MIRELO_SETUP_ENVWRITE_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "setup/answers.h"
#include "setup/detect.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

// The known keys in the order the file lists them.
extern const std::vector<std::string_view> kEnvKeyOrder;
// Keys whose values are secrets, in this order.
extern const std::vector<std::string_view> kEnvSecretKeys;

struct MergedEnv {
  EnvMap env;
  bool key_generated = false;
};

Result<MergedEnv> MergeEnv(Host& host, const Paths& paths,
                           const Answers& answers, const State& state,
                           const Pins& pins);

struct ResolvedSecret {
  std::string key;
  bool generated = false;
};
Result<ResolvedSecret> ResolveSecret(Host& host, const EnvMap& env,
                                     const std::string& key_file,
                                     const State& state);

// 32 random bytes as 64 lower-case hexadecimal characters.
Result<std::string> GenerateSecretKey();

std::string FormatEnvValue(std::string_view value);
// Fails "Quarvel configuration invalid" naming the key when a value would
// not read back through the server's reader as the same text.
Status CheckEnvValues(const EnvMap& env);
std::string RenderEnvFile(const EnvMap& env);

// Written aside (path + ".quarvel-setup.tmp", mode 0640, given to the user
// and group), then renamed over path.
Status WriteEnvFile(Host& host, const std::string& path, const EnvMap& env,
                    const std::string& user, const std::string& group);

void StripBootstrapKeys(EnvMap& env);
// Each non-blank, trimmed secret replaced by "[redacted]".
std::string Redact(std::string text, const std::vector<std::string>& secrets);
std::vector<std::string> SecretsFromEnv(const EnvMap& env);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_ENVWRITE_H_
