#include "cli/app/account/key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encodings.hpp"
#include "cli/app/account/account_command.hpp"
#include "testing/run.hpp"

namespace tovrin::app::account {
namespace {

using testing::TempDir;

TEST(AccountKey, LoadsOnlyA32ByteRegularFile) {
  TempDir dir;
  const auto home = dir.path();
  auto missing = load_account_keypair(home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoKeyYet);
  dir.write("config.json", R"({"gateway":"g","account":"a"})");
  EXPECT_EQ(load_account_keypair(home).error().text(), kNoKeyYet) << "a config without a key still has no key";
  for (std::size_t size : {0, 31, 33, 4096}) {
    dir.write("account.key", std::string(size, '\x02'));
    auto wrong = load_account_keypair(home);
    ASSERT_FALSE(wrong) << size;
    EXPECT_EQ(wrong.error().text(), "account.key is not 32 bytes") << size;
  }
  dir.write("account.key", std::string(32, '\x02'));
  auto pair = load_account_keypair(home);
  ASSERT_TRUE(pair);
  rings::Fixed<32> seed{};
  seed.fill(2);
  EXPECT_EQ(pair->public_key(), rings::KeyPair::from_seed(seed).public_key());
  // A link or a folder in the key's place is not a key file.
  std::filesystem::remove(home / "account.key");
  std::filesystem::create_symlink(dir.write("elsewhere", std::string(32, '\x02')), home / "account.key");
  EXPECT_EQ(load_account_keypair(home).error().text(), kNoKeyYet);
  std::filesystem::remove(home / "account.key");
  std::filesystem::create_directory(home / "account.key");
  EXPECT_EQ(load_account_keypair(home).error().text(), kNoKeyYet);
}

TEST(AccountKey, ErasingWipesAndRemoves) {
  TempDir dir;
  EXPECT_TRUE(erase_account_key(dir.path())) << "nothing to erase is fine";
  auto key = dir.write("account.key", std::string(32, '\x07'));
  // A second name for the same file shows what was written before the removal.
  std::filesystem::create_hard_link(key, dir.path() / "witness");
  ASSERT_TRUE(erase_account_key(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_EQ(testing::read_file(dir.path() / "witness"), std::string(32, '\0'));
  auto empty = dir.write("empty", "");
  EXPECT_TRUE(key_file_wipe(empty));
  EXPECT_FALSE(std::filesystem::exists(empty));
  // A link in the key's place is never followed: what it points at keeps its bytes.
  auto other = dir.write("other", "keep me");
  std::filesystem::create_symlink(other, dir.path() / "account.key");
  (void)erase_account_key(dir.path());
  EXPECT_EQ(testing::read_file(other), "keep me");
}

TEST(AccountKey, MovingToTheKeychainSaysWhatStopsIt) {
  TempDir dir;
  const auto home = dir.path();
  EXPECT_FALSE(account_key_to_keychain(home)) << "no config.json: the configuration's own error";
  dir.write("config.json",
            R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":0}})");
  auto missing = account_key_to_keychain(home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the key isn't in a file here");
  const struct {
    std::size_t size;
    std::string_view words;
  } cases[] = {{0, "account.key is not 32 bytes"},
               {31, "account.key is not 32 bytes"},
               {33, "account.key is not 32 bytes"},
               {5000, "account.key is not 32 bytes"},
               {32, "this computer has no Keychain"}};
  for (const auto& c : cases) {
    dir.write("account.key", std::string(c.size, '\x02'));
    auto moved = account_key_to_keychain(home);
    ASSERT_FALSE(moved) << c.size;
    EXPECT_EQ(moved.error().text(), c.words) << c.size;
  }
}

TEST(AccountKey, SmallKeyOperations) {
  EXPECT_TRUE(key32_from_hex(hex_decode(std::string(64, 'a'))));
  EXPECT_FALSE(key32_from_hex(hex_decode(std::string(62, 'a'))));
  EXPECT_FALSE(key32_from_hex(hex_decode(std::string(66, 'a'))));
  EXPECT_FALSE(key32_from_hex(hex_decode("zz")));
  EXPECT_EQ(prefix8("0123456789abcdef"), "01234567");
  EXPECT_EQ(prefix8("0123"), "0123");
  EXPECT_EQ(keychain_entry_name("abc", true), "abc/device");
  EXPECT_EQ(keychain_entry_name("abc", false), "abc");
  EXPECT_EQ(key_place_words(0), "in a file only you can read");
  EXPECT_EQ(key_place_words(1), "in the macOS Keychain");
  EXPECT_EQ(key_place_words(2), "not on this computer");
}

}  // namespace
}  // namespace tovrin::app::account
