// For the groups' tests: homes with fixed account and node keys, and group files
// made through the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "network/rings-core/crypto.hpp"
#include "testing/run.hpp"

namespace tovrin::app::groups::test_support {

inline rings::KeyPair seeded_key(std::uint8_t fill) {
  rings::Fixed<32> seed{};
  seed.fill(fill);
  return rings::KeyPair::from_seed(seed);
}

inline NodeId seeded_id(std::uint8_t fill) { return seeded_key(fill).public_key(); }

/// A home folder with account.key and node.key made from two fill bytes.
inline void home_with_keys(const std::filesystem::path& home, std::uint8_t account, std::uint8_t node) {
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  const std::string a(32, char(account)), n(32, char(node));
  ASSERT_TRUE(files::write_private_file(home / "account.key", a));
  ASSERT_TRUE(files::write_private_file(home / "node.key", n));
}

inline std::uint64_t wall_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count());
}

/// Members added by the owner's computer at `now`, as joins by invite.
inline void admit(const std::filesystem::path& home, const std::string& group, std::uint8_t node, std::string label,
                  std::optional<std::string> friend_name, std::uint64_t now) {
  GroveState state = grove_state_load(home, group).value();
  auto admitted = grove_member_admit(home, now, state, seeded_id(node), label, "", std::move(friend_name), "invite");
  ASSERT_TRUE(admitted) << admitted.error().text();
  ASSERT_TRUE(grove_state_save(home, group, state));
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace tovrin::app::groups::test_support
