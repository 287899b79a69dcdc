// Sealed lines against an independent sealer (Python's PyNaCl when present)
// and every way a sealed line may fail to open.
#include "cli/app/secrets/sealing_key.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

SealingKey sealing_key_key_of(std::uint8_t fill) {
  SealingKey k;
  k.fill(fill);
  return k;
}

TEST(SealedLines, OpenOnlyWhatWasSealedUnderTheKey) {
  const SealingKey key = sealing_key_key_of(7);
  const std::string sealed = seal_line(key, "a line \xc3\xa9");
  ASSERT_TRUE(sealed.starts_with("~"));
  EXPECT_EQ(open_line(key, sealed), "a line \xc3\xa9");
  EXPECT_NE(seal_line(key, "a line \xc3\xa9"), sealed);  // a fresh nonce each time
  EXPECT_FALSE(open_line(sealing_key_key_of(8), sealed));
  std::string changed = sealed;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open_line(key, changed));
  EXPECT_FALSE(open_line(key, sealed.substr(0, sealed.size() - 4)));
  EXPECT_FALSE(open_line(key, "~"));
  EXPECT_FALSE(open_line(key, "~" + base64_encode(std::string(23, 'x'), Base64::StandardUnpadded)));
  const std::string padded = "~" + base64_encode(base64_decode_string(sealed.substr(1), Base64::StandardUnpadded).value(),
                                                 Base64::Standard);
  if (padded.ends_with("=")) {
    EXPECT_FALSE(open_line(key, padded));
  }
  // Not UTF-8 inside: sealed correctly, still refused.
  EXPECT_FALSE(open_line(key, seal_line(key, "\xff")));
}

TEST(SealedLines, IndependentImplementationAgrees) {
  // PyNaCl's bindings of the same AEAD, when the machine has them.
  const std::string script =
      "import base64,sys\n"
      "from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as enc\n"
      "ct = enc(b'hello sealed', None, bytes(range(24)), bytes([7])*32)\n"
      "print('~' + base64.b64encode(bytes(range(24)) + ct).decode().rstrip('='))\n";
  testing::TempDir dir;
  auto r = testing::run("/usr/bin/python3", {.args = {"-c", script}, .env = testing::hermetic_env(dir.path())});
  if (r.status != 0) GTEST_SKIP() << "python3-nacl is not installed";
  std::string line = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(open_line(sealing_key_key_of(7), line), "hello sealed");
}

TEST(SealingKey, FirstKeyStaysAndPlainLinesPass) {
  // The key is process-wide and set once: ctest runs each test in a process of its own.
  if (sealing_key_ready()) GTEST_SKIP() << "another test in this process set the key";
  EXPECT_EQ(open_line_if_sealed("plain"), "plain");
  EXPECT_EQ(open_line_if_sealed(""), "");
  const std::string early = seal_line(sealing_key_key_of(1), "early");
  EXPECT_FALSE(open_line_if_sealed(early));  // no key yet
  EXPECT_EQ(seal_line_if_keyed("~plain \xff"), "~plain \xff");
  sealing_key_init(sealing_key_key_of(1));
  sealing_key_init(sealing_key_key_of(2));
  EXPECT_TRUE(sealing_key_ready());
  EXPECT_EQ(open_line_if_sealed(early), "early");
  EXPECT_FALSE(open_line_if_sealed(seal_line(sealing_key_key_of(2), "other")));
  EXPECT_EQ(open_line_if_sealed("plain"), "plain");
  const std::string kept = seal_line_if_keyed("kept");
  EXPECT_EQ(open_line(sealing_key_key_of(1), kept), "kept");
  EXPECT_FALSE(open_line(sealing_key_key_of(2), kept));
}

TEST(SealingKey, KeyFileMustHold32Bytes) {
  testing::TempDir dir;
  for (size_t n : {31u, 33u, 100u}) {
    auto p = dir.write("history.key", std::string(n, 'k'));
    auto r = read_sealing_key_file(p);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "history.key is not 32 bytes") << n;
  }
  auto ok = read_sealing_key_file(dir.write("history.key", std::string(32, 'k')));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], 'k');
}

}  // namespace
}  // namespace tovrin::app
