// The peers of tests/peers/: each script starts its server under a
// directory and writes KEY=VALUE lines (PEER_PORT, PEER_PASSWORD …) to its
// standard output and to <dir>/peer.env.
#ifndef QUARVEL_TESTS_SUPPORT_PEERS_H_
#define QUARVEL_TESTS_SUPPORT_PEERS_H_

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/shell.h"

namespace quarvel_testing {

// KEY=VALUE lines; others are skipped.
inline std::map<std::string, std::string> ParsePeerEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (size_t eq = line.find('='); eq != std::string::npos) {
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return env;
}

struct Peer {
  std::string script;
  std::string dir;
  std::map<std::string, std::string> env;  // empty until started
  std::string port() const { return env.at("PEER_PORT"); }
  std::string password() const { return env.at("PEER_PASSWORD"); }
  std::string operator[](const std::string& key) const {
    auto it = env.find(key);
    return it == env.end() ? "" : it->second;
  }
};

// Starts tests/peers/<name>.sh under dir (args: the script's own options,
// test-made words). On failure the peer's env stays empty and *why holds
// what the script printed.
inline bool StartPeer(Peer& peer, const std::string& source_dir, const std::string& name,
                      const std::string& dir, std::string* why = nullptr,
                      const std::string& args = "") {
  peer.dir = dir;
  peer.script = source_dir + "/tests/peers/" + name + ".sh";
  int rc = 0;
  const std::string out = Shell(peer.script + " start '" + dir + "' " + args + " 2>&1", &rc);
  peer.env = ParsePeerEnv(ReadFile(dir + "/peer.env") + "\n" + out);
  if (rc != 0 || peer.env.count("PEER_PORT") == 0) {
    if (why != nullptr) *why = name + " did not start: " + out;
    peer.env.clear();
    return false;
  }
  return true;
}

inline void StopPeer(Peer& peer) {
  if (!peer.dir.empty()) Shell(peer.script + " stop '" + peer.dir + "' >/dev/null 2>&1");
}

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTS_SUPPORT_PEERS_H_
