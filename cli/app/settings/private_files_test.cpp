// The account key: made once, never replaced.
#include "cli/app/settings/private_files.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <cstring>
#include <sys/stat.h>

#include "testing/run.hpp"

namespace tovrin::app {
namespace {

using testing::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AccountKey, MadeOnceKeptOnceAndFound) {
  TempDir dir;
  const auto home = dir.path() / "h";
  EXPECT_EQ(account_key_place(home), KeyPlace::Nowhere);
  auto pair = save_account_key(home);
  ASSERT_TRUE(pair) << pair.error().text();
  const std::string stored = testing::read_file(home / "account.key");
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(std::memcmp(stored.data(), pair->seed.data(), 32), 0);
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, pair->seed.data());
  EXPECT_EQ(std::memcmp(pk, pair->public_key.data(), 32), 0);
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "account.key"), 0600u);
  // Asked again, it gives the key already there and never replaces it.
  auto again = save_account_key(home);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed, pair->seed);
  EXPECT_EQ(again->public_key, pair->public_key);
  EXPECT_EQ(testing::read_file(home / "account.key"), stored);
  EXPECT_EQ(account_key_place(home), KeyPlace::File);
  // A key the person brings never takes the place of one that is there.
  auto kept = keep_account_key(home, std::array<std::uint8_t, 32>{7}, false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().os_errno(), EEXIST);
  EXPECT_EQ(testing::read_file(home / "account.key"), stored);
  const auto other = dir.path() / "o";
  auto keychain = keep_account_key(other, pair->seed, true);
  ASSERT_FALSE(keychain);
  EXPECT_EQ(keychain.error().text(), "this computer has no Keychain");
  EXPECT_FALSE(std::filesystem::exists(other));
  auto file = keep_account_key(other, pair->seed, false);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, KeyPlace::File);
  testing::TempDir empty;
  empty.write("account.key", "");
  EXPECT_EQ(account_key_place(empty.path()), KeyPlace::File);
  auto cut = save_account_key(empty.path());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "account.key is not 32 bytes");
  EXPECT_EQ(testing::read_file(empty.path() / "account.key"), "");
}

// Where the key lives is read through a link at its name, as the file's
// metadata gives it: a link to nothing holds no key.
TEST(AccountKey, PlaceFollowsALinkAtItsName) {
  struct Case {
    const char* what;
    bool target_there;
    KeyPlace place;
  };
  for (const Case& c : {Case{"a link to a file", true, KeyPlace::File},
                        Case{"a link to nothing", false, KeyPlace::Nowhere}}) {
    TempDir dir;
    if (c.target_there) dir.write("elsewhere", std::string(32, 'k'));
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "account.key");
    EXPECT_EQ(account_key_place(dir.path()), c.place) << c.what;
  }
}

}  // namespace
}  // namespace tovrin::app
