// One computer's home in the private groups' end-to-end tests: tovrin run with
// that home's environment, the tests' group writer, and its node id.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {

struct GroupHome {
  std::filesystem::path home;
  std::map<std::string, std::string> env;
  // The words each program of this computer runs behind: `ip netns exec NS` for
  // one in a network namespace of its own; none on this computer's own network.
  std::vector<std::string> wrap;

  GroupHome(const std::filesystem::path& root, const std::string& name) {
    env = hermetic_env(root / name);
    home = env["TOVRIN_HOME"];
    std::filesystem::create_directories(home);
  }
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = home;
    return run_here(TOVRIN_BINARY, std::move(o));
  }
  // `program` run as this computer runs it (behind `wrap`).
  RunResult run_here(const std::string& program, RunOptions o) const {
    if (wrap.empty()) return run(program, o);
    std::vector<std::string> args(wrap.begin() + 1, wrap.end());
    args.push_back(program);
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = std::move(args);
    return run(wrap.front(), o);
  }
  // A whole command line as this computer runs it.
  std::vector<std::string> argv_here(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), wrap.begin(), wrap.end());
    return argv;
  }
  // testing/group_writer.py on this home: group files made as a test needs them.
  RunResult writer(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {(std::filesystem::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), home.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    return run("/usr/bin/python3", o);
  }
  json::Json group_file(const std::string& name) const {
    return json::Json::parse(read_file(home / "groves" / (name + ".json")));
  }
  // The node id of this computer in hex, its node key made when missing.
  std::string node_hex() const {
    const std::filesystem::path key = home / "node.key";
    if (!std::filesystem::exists(key)) {
      std::string seed(32, '\0');
      randombytes_buf(seed.data(), seed.size());
      write_file(key, seed);
      std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const std::string seed = read_file(key);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : pk) hex += std::string{digits[c >> 4], digits[c & 15]};
    return hex;
  }
};

// `member` joins `owner`'s group (home unless `group` says) by an invite's secret, made with `invite_words` more, as
// the group's API takes it (relays off, at the owner's endpoint), and keeps the answer in its
// group file. Gives what went wrong, or nothing.
inline std::string join_by_invite(const GroupHome& owner, const GroupHome& member, const std::string& secret,
                                  const std::string& label, std::vector<std::string> invite_words = {},
                                  const std::string& group = "home") {
  std::vector<std::string> invite = {group, "--invite", secret};
  invite.insert(invite.end(), invite_words.begin(), invite_words.end());
  if (RunResult made = owner.writer(invite); made.status != 0) return "the invite: " + made.err;
  const std::string owner_addr = read_file(owner.home / "endpoint.json");
  RunOptions call;
  call.args = {"__peer-call", owner.node_hex(), "--relays", "off", "--addr", owner_addr, "/v1/groves/" + group + "/join",
               "--protocol", "tovrin/grove/1", "--method", "POST", "--body",
               "{\"secret\":\"" + secret + "\",\"label\":\"" + label + "\",\"addr\":\"\"}"};
  call.env = member.env;
  RunResult joined = run(TOVRIN_PEER_WORDS, call);
  if (!joined.out.starts_with("200 ")) return "the join: " + joined.out + joined.err;
  RunResult kept = member.writer({group, "--joined", joined.out.substr(4), "--owner-addr", owner_addr});
  return kept.status == 0 ? "" : "keeping the join: " + kept.err;
}

}  // namespace tovrin::testing
