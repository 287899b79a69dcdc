// Private files written whole, and the account key that is never replaced.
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

TEST(PrivateFiles, ReplaceAndOnlyWhenNew) {
  TempDir dir;
  const auto p = dir.path() / "f";
  ASSERT_TRUE(write_private_file(p, "first", false));
  EXPECT_EQ(mode_of(p), 0600u);
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(write_private_file(p, "2", false));
  EXPECT_EQ(testing::read_file(p), "2");
  EXPECT_EQ(mode_of(p), 0644u);
  auto again = write_private_file(p, "3", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "writing " + p.string());
  EXPECT_EQ(again.error().os_errno(), EEXIST);
  EXPECT_EQ(testing::read_file(p), "2");
  const auto fresh = dir.path() / "g";
  ASSERT_TRUE(write_private_file(fresh, "new", true));
  EXPECT_EQ(mode_of(fresh), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
  auto no_folder = write_private_file(dir.path() / "x" / "y", "b", false);
  ASSERT_FALSE(no_folder);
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
  EXPECT_FALSE(save_account_key(home));
  EXPECT_EQ(testing::read_file(home / "account.key"), stored);
  EXPECT_EQ(account_key_place(home), KeyPlace::File);
  auto kept = keep_account_key(home, pair->seed, false);
  EXPECT_FALSE(kept);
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
}

}  // namespace
}  // namespace tovrin::app
