// Sealed lines against PyNaCl's XChaCha20-Poly1305, and the sign-in store.
#include "cli/app/secrets/seal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/encodings.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

SealKey key_of(std::uint8_t b) {
  SealKey k;
  k.fill(b);
  return k;
}

TEST(SealedLine, OpensIndependentFixture) {
  // PyNaCl: crypto_aead_xchacha20poly1305_ietf_encrypt(b"hello \xe2\x80\xb9x\xe2\x80\xba", None,
  // nonce=bytes(range(24)), key=bytes([7])*32), standard base64 without padding.
  constexpr std::string_view kSealed = "~AAECAwQFBgcICQoLDA0ODxAREhMUFRYXwHLH6ZU8uSWcv2PHXB9fMbCMvup8uum5PTFim9w";
  EXPECT_EQ(open_line(key_of(7), kSealed), "hello \u2039x\u203a");
  EXPECT_FALSE(open_line(key_of(8), kSealed));
}

TEST(SealedLine, SealAndOpen) {
  const SealKey k = key_of(1);
  const std::string empty = seal_line(k, "");
  EXPECT_EQ(empty.size(), 1u + 54u);
  EXPECT_EQ(open_line(k, empty), "");
  const std::string a = seal_line(k, "line with \u00e9");
  const std::string b = seal_line(k, "line with \u00e9");
  EXPECT_NE(a, b);
  EXPECT_EQ(open_line(k, a), "line with \u00e9");
  EXPECT_EQ(open_line(k, b), "line with \u00e9");
  EXPECT_EQ(a.find('\n'), std::string::npos);
  EXPECT_EQ(a.find('='), std::string::npos);

  for (const std::string& bad : {a + "=", std::string("~"), std::string("plain"), std::string("~plain text"),
                                 std::string("~AAAA"), a.substr(0, a.size() - 1), a.substr(1)})
    EXPECT_FALSE(open_line(k, bad)) << bad;
}

TEST(SigninStore, KeepLoadForget) {
  testing::TempDir dir;
  const auto store = SigninStore::in_home(dir.path() / "home");
  EXPECT_FALSE(signin_load(store, "github"));
  ASSERT_TRUE(signin_keep(store, "github", "token-1"));
  EXPECT_EQ(signin_load(store, "github"), "token-1");
  struct stat st {};
  ASSERT_EQ(::stat(store.key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(store.key_file), 32u);

  // A plain store name is the file's name; names from outside never become paths.
  EXPECT_TRUE(std::filesystem::is_regular_file(store.folder / "github"));
  for (const std::string& name : {std::string("../../evil"), std::string(".hidden"), std::string("a\0b", 3), std::string(201, 'n')}) {
    ASSERT_TRUE(signin_keep(store, name, "x"));
    EXPECT_EQ(signin_load(store, name), "x");
    EXPECT_EQ(signin_file_name(name).size(), 64u);
    EXPECT_TRUE(std::filesystem::is_regular_file(store.folder / signin_file_name(name)));
    EXPECT_EQ(signin_forget(store, name), true);
  }
  for (const auto& e : std::filesystem::directory_iterator(store.folder))
    EXPECT_EQ(e.path().filename(), "github") << e.path();
  // A sign-in an earlier store kept under the hashed name (SHA-256 of "abc")
  // is still read, and forgotten.
  const std::string hashed = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::filesystem::copy_file(store.folder / "github", store.folder / hashed);
  EXPECT_EQ(signin_load(store, "abc"), "token-1");
  EXPECT_EQ(signin_forget(store, "abc"), true);
  EXPECT_FALSE(std::filesystem::exists(store.folder / hashed));

  // A leftover temporary file from an interrupted run does not stop a keep.
  dir.write("home/code/signins/" + signin_file_name("github") + ".tmp", "junk");
  ASSERT_TRUE(signin_keep(store, "github", "token-2"));
  EXPECT_EQ(signin_load(store, "github"), "token-2");

  EXPECT_EQ(signin_forget(store, "github"), true);
  EXPECT_EQ(signin_forget(store, "github"), false);
  EXPECT_FALSE(signin_load(store, "github"));
  EXPECT_EQ(signin_describe(), "encrypted in a file under ~/.tovrin, with a key only you can read");
}

TEST(SigninStore, BadKeyFileAndLinks) {
  testing::TempDir dir;
  const auto store = SigninStore::in_home(dir.path());
  dir.write("signins.key", std::string(31, 'k'));
  auto kept = signin_keep(store, "a", "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "signins.key isn't 32 bytes");
  EXPECT_FALSE(signin_load(store, "a"));
  std::filesystem::remove(store.key_file);

  // A link planted where the key file goes is not followed.
  const auto target = dir.write("elsewhere", "");
  std::filesystem::create_symlink(target, store.key_file);
  EXPECT_FALSE(signin_keep(store, "a", "x"));
  EXPECT_EQ(testing::read_file(target), "");
}

}  // namespace
}  // namespace tovrin::app
