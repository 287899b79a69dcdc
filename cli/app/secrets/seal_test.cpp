// Sealed lines against PyNaCl's XChaCha20-Poly1305, and the sign-in store.
#include "cli/app/secrets/seal.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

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

// The library's own one call over the joined text, with the nonce the line drew.
std::string sealed_by_the_library(const SealKey& k, std::string_view line, std::string_view text) {
  const auto raw = base64_decode(line.substr(1), Base64::StandardUnpadded);
  if (!raw || raw->size() < 24) return "no nonce";
  std::vector<std::uint8_t> out(24 + text.size() + 16);
  std::copy(raw->begin(), raw->begin() + 24, out.begin());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &written,
                                             reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                             nullptr, 0, nullptr, out.data(), k.data());
  return "~" + base64_encode(out, Base64::StandardUnpadded);
}

TEST(SealedLine, PiecesSealAsTheirJoinedText) {
  const SealKey k = key_of(3);
  std::mt19937 random(11);
  // Around the block the sealing takes at a time (6,144 bytes) and Poly1305's 16.
  for (const std::size_t size : {0uz, 1uz, 15uz, 16uz, 17uz, 6143uz, 6144uz, 6145uz, 12288uz, 3 * 6144uz + 7, 50'001uz}) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    for (int split = 0; split < 4; ++split) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, split " << split);
      // One piece; then cuts anywhere, empty pieces among them.
      std::vector<std::string_view> pieces;
      std::size_t at = 0;
      while (at < size || pieces.empty()) {
        const std::size_t take = split == 0 ? size : std::min<std::size_t>(size - at, random() % (split == 3 ? 9000 : 40));
        pieces.push_back(std::string_view(text).substr(at, take));
        at += take;
        if (split != 0 && random() % 5 == 0) pieces.push_back({});
      }
      const std::string line = seal_line_pieces(k, pieces);
      EXPECT_EQ(line, sealed_by_the_library(k, line, text));
      EXPECT_EQ(open_line(k, line), text);
    }
  }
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
  // A key file too large to be read whole is the same wrong size, and stays as it is.
  const std::string big(5000, 'k');
  dir.write("signins.key", big);
  auto made = signin_key(store.key_file, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "signins.key isn't 32 bytes");
  auto looked = signin_key(store.key_file, false);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().text(), "signins.key isn't 32 bytes");
  kept = signin_keep(store, "a", "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "signins.key isn't 32 bytes");
  EXPECT_EQ(testing::read_file(store.key_file), big);
  std::filesystem::remove(store.key_file);

  // A link planted where the key file goes is not followed.
  const auto target = dir.write("elsewhere", "");
  std::filesystem::create_symlink(target, store.key_file);
  EXPECT_FALSE(signin_keep(store, "a", "x"));
  EXPECT_EQ(testing::read_file(target), "");
}

// A folder that can't be made gives the system's own words, nothing before them.
TEST(SigninStore, FolderFailureIsTheSystemsWords) {
  testing::TempDir dir;
  // A file where the folder's parent should be: making the folder fails with ENOTDIR.
  dir.write("home", "not a folder");
  const auto store = SigninStore::in_home(dir.path() / "home");
  auto made = signin_key(store.key_file, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), std::strerror(ENOTDIR));
  auto kept = signin_keep(store, "a", "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), std::strerror(ENOTDIR));

  // The key is there but the store's folder can't be made.
  testing::TempDir other;
  const auto second = SigninStore::in_home(other.path());
  ASSERT_TRUE(signin_key(second.key_file, true));
  other.write("code", "not a folder");
  kept = signin_keep(second, "a", "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), std::strerror(ENOTDIR));
}

}  // namespace
}  // namespace tovrin::app
