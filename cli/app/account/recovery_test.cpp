#include "cli/app/account/recovery.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

#include "base/encodings.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/account/key_store.hpp"

namespace tovrin::app::account {
namespace {

using Key = std::array<std::uint8_t, 32>;

Key filled(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().text(); }

TEST(RecoveryFile, LocksAndUnlocksOnlyWithItsOwnWords) {
  const std::string passphrase = "ünïcödé wörds";  // 13 characters, more bytes
  auto file = lock_account_key(filled(5), passphrase, "https://tovrin.test", std::nullopt, 1234);
  ASSERT_TRUE(file) << error_of(file);
  EXPECT_EQ(file->nonce.size(), 24u);
  EXPECT_EQ(file->sealed.size(), 96u);
  EXPECT_EQ(file->kdf.salt.size(), 32u);
  auto back = recovery_file_read(recovery_file_json(*file));
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_FALSE(back->country);
  auto secret = unlock_account_key(*back, passphrase);
  ASSERT_TRUE(secret) << error_of(secret);
  EXPECT_EQ(*secret, filled(5));

  const std::string unopened = "that passphrase doesn't open this file (or the file was changed)";
  EXPECT_EQ(error_of(unlock_account_key(*file, passphrase + " ")), unopened);
  RecoveryFile changed = *file;
  changed.gateway = "https://elsewhere.test";
  EXPECT_EQ(error_of(unlock_account_key(changed, passphrase)), unopened);
  changed = *file;
  changed.version = 2;
  EXPECT_EQ(error_of(unlock_account_key(changed, passphrase)), unopened);
  changed = *file;
  changed.nonce = std::string(26, 'a');
  EXPECT_EQ(error_of(unlock_account_key(changed, passphrase)), "the file's nonce is damaged");
  changed = *file;
  changed.sealed.pop_back();
  EXPECT_EQ(error_of(unlock_account_key(changed, passphrase)), "the file's locked key is damaged");

  EXPECT_EQ(error_of(lock_account_key(filled(5), "ééééééééééé", "g", std::nullopt, 0)),
            "a passphrase needs at least 12 characters");
  EXPECT_TRUE(lock_account_key(filled(5), "éééééééééééé", "g", std::nullopt, 0));
}

TEST(RecoveryFile, AnotherAccountsKeyInsideIsRefused) {
  auto file = lock_account_key(filled(5), "twelve chars", "g", "DE", 1);
  ASSERT_TRUE(file);
  // Seal key 6 under file 5's own words, as a forger with the passphrase could.
  Key lock{};
  ASSERT_TRUE(derive_passphrase_key("twelve chars", file->kdf, lock));
  std::string ad = "tovrin/recovery/v1";
  ad += '\0' + file->account + '\0' + file->gateway;
  const Key other = filled(6);
  std::array<std::uint8_t, 48> sealed{};
  unsigned long long n = 0;
  auto nonce = *hex_decode(file->nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, other.data(), other.size(),
                                            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                            nonce.data(), lock.data());
  file->sealed = hex_encode(sealed);
  EXPECT_EQ(error_of(unlock_account_key(*file, "twelve chars")), "the key inside isn't the file's account's");
}

TEST(RecoveryFile, KeySettingsAreCheckedInOrder) {
  struct Case {
    Kdf kdf;
    std::string err;
  } cases[] = {
      {{"scrypt", 65536, 3, 1, "00"}, "this recovery file uses scrypt, which this tovrin can't open"},
      {{"argon2id", 64, 1, 0, "00"}, "the file's key settings: not enough threads"},
      {{"argon2id", 8, 1, 2, "00"}, "the file's key settings: memory cost is too small"},
      {{"argon2id", 64, 0, 1, "zz"}, "the file's key settings: time cost is too small"},
      {{"argon2id", 64, 1, 1, "zz"}, "the file's salt is damaged"},
      {{"argon2id", 64, 1, 1, "00112233"}, "deriving the key: salt is too short"},
  };
  for (const auto& c : cases) {
    Key key = filled(9);
    EXPECT_EQ(error_of(derive_passphrase_key("twelve chars", c.kdf, key)), c.err) << c.err;
    EXPECT_EQ(key, Key{}) << "a failed derivation leaves no bytes behind: " << c.err;
  }
  // The file's own lanes, memory and passes are used: other settings, another key.
  Kdf a{"argon2id", 64, 1, 1, std::string(32, '1')};
  Kdf b = a;
  b.lanes = 2;
  Key with_a{}, with_b{};
  ASSERT_TRUE(derive_passphrase_key("twelve chars", a, with_a));
  ASSERT_TRUE(derive_passphrase_key("twelve chars", b, with_b));
  EXPECT_NE(with_a, with_b);
}

TEST(RecoveryFile, TheKeyIsStandardArgon2id) {
  // Known answers from two implementations other than libargon2 (libsodium through
  // PyNaCl, for one lane; OpenSSL through Python's cryptography, for more), so a
  // key file keeps opening whichever way the library is reached.
  struct Case {
    std::uint32_t memory_kib, passes, lanes;
    const char* key;
  } cases[] = {
      {64, 1, 1, "92dc5d67019623868bde079275e522f4b7e8213d3414ed85cbc2ac8a41117288"},
      {1024, 3, 1, "590d7ddd37a1ed86417a3614be47c9f782828a38902390018d39bb6556fee029"},
      {64, 1, 2, "1087c9e8af7dedf3dd7ba38c7b67173428ab312b1ea39e09c1850a8282fa6a83"},
      {256, 2, 4, "5141949fd9243397d73a77b840cf2d718c142cd490d88e54a115ca0ac0dd9a0f"},
  };
  for (const auto& c : cases) {
    const Kdf kdf{"argon2id", c.memory_kib, c.passes, c.lanes, "000102030405060708090a0b0c0d0e0f"};
    Key key{};
    const Status derived = derive_passphrase_key("correct horse battery staple", kdf, key);
    ASSERT_TRUE(derived) << error_of(derived);
    EXPECT_EQ(hex_encode(key), c.key) << c.memory_kib << " KiB, " << c.passes << " passes, " << c.lanes << " lanes";
  }
}

TEST(RecoveryFile, ReadingIsStrictAboutKeys) {
  auto file = lock_account_key(filled(7), "twelve chars", "g", "DE", 9);
  ASSERT_TRUE(file);
  const std::string text = recovery_file_json(*file);
  EXPECT_NE(text.back(), '\n');
  auto without = [&](std::string key) {
    std::string t = text;
    const auto at = t.find("\"" + key + "\"");
    const auto end = t.find('\n', at);
    t.erase(at, end - at + 1);
    return t;
  };
  EXPECT_EQ(error_of(recovery_file_read(without("made_ms"))), "missing field `made_ms`");
  std::string no_salt = without("salt");
  no_salt.replace(no_salt.find("\"lanes\": 1,"), 11, "\"lanes\": 1");
  EXPECT_NE(error_of(recovery_file_read(no_salt)).find("missing field `salt`"), std::string::npos);
  auto no_country = recovery_file_read(without("country"));
  ASSERT_TRUE(no_country) << error_of(no_country);
  EXPECT_FALSE(no_country->country);
  std::string twice = text;
  twice.insert(2, "\"account\": \"x\",");
  EXPECT_EQ(error_of(recovery_file_read(twice)), "duplicate field `account`");
  // A key the file doesn't know is passed over, also when it comes twice, at the top or in kdf.
  std::string unknown_twice = text;
  unknown_twice.insert(2, "\"later\": 1, \"later\": {\"x\": [2]},");
  unknown_twice.insert(unknown_twice.find("\"name\""), "\"cost\": 1, \"cost\": 2, ");
  auto read = recovery_file_read(unknown_twice);
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->account, file->account);
  EXPECT_EQ(read->kdf.salt, file->kdf.salt);
  std::string salt_twice = text;
  salt_twice.insert(salt_twice.find("\"name\""), "\"salt\": \"00\", ");
  EXPECT_NE(error_of(recovery_file_read(salt_twice)).find("duplicate field `salt`"), std::string::npos);
  EXPECT_EQ(recovery_file_path(std::nullopt, "abcdef1234"), "tovrin-recovery-abcdef12.json");
}

TEST(RecoveryFile, ThePassphraseLeavesTheEnvironment) {
  ::setenv("TOVRIN_PASSPHRASE", " spaces kept ", 1);
  take_passphrase_from_environment();
  EXPECT_EQ(std::getenv("TOVRIN_PASSPHRASE"), nullptr);
  ::setenv("TOVRIN_PASSPHRASE", "set later", 1);
  take_passphrase_from_environment();  // once per process
  auto read = read_passphrase("unused: ");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, " spaces kept ");
  EXPECT_TRUE(passphrase_from_environment());
  ::unsetenv("TOVRIN_PASSPHRASE");
}

}  // namespace
}  // namespace tovrin::app::account

namespace tovrin::app::account {
namespace {

TEST(WebLink, TheSiteLosesItsTrailingSlashesAndTheCodeKeepsItsCase) {
  EXPECT_EQ(web_link_url("https://site.test//", "AbC-9"), "https://site.test/s/AbC-9");
  EXPECT_EQ(web_link_url("https://site.test/path", "x"), "https://site.test/path/s/x");
  EXPECT_EQ(web_link_url("", "x"), "/s/x");
}

}  // namespace
}  // namespace tovrin::app::account
