// A computer for the peer-to-peer end-to-end tests: a home folder with a node key made
// here, so that its node id is known before anything runs, and the environment that
// points it at a relay and an address lookup.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

inline std::string peer_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return out;
}

struct PeerComputer {
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  std::string id;
  PeerComputer(const std::string& relays, const std::string& lookup) {
    unsigned char seed[32], pk[32], sk[64];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    id = peer_hex(pk, sizeof pk);
    std::filesystem::path home = env["TOVRIN_HOME"];
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::ofstream(home / "node.key", std::ios::binary).write(reinterpret_cast<char*>(seed), sizeof seed);
    std::filesystem::permissions(home / "node.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    env["TOVRIN_RELAYS"] = relays;
    env["TOVRIN_ADDRESS_LOOKUP"] = lookup;
  }
  /// `peer-words __peer-call ARGS`, to its end.
  RunResult call(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"__peer-call"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    return run(TOVRIN_PEER_WORDS, o);
  }
};

}  // namespace tovrin::testing
