// SHA-256 against the standard's examples and against libsodium's own code on
// every length around the block and padding edges, with and without the
// processor's instructions.
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/encodings.hpp"

namespace tovrin {
namespace {

std::string hex_of(const Sha256Digest& d) { return hex_encode(std::span<const std::uint8_t>(d.data(), d.size())); }

TEST(Sha256, StandardExamples) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_of(sha256_of(c.input)), c.digest) << c.input.size();
    EXPECT_EQ(hex_of(sha256_portable(c.input)), c.digest) << c.input.size();
  }
}

TEST(Sha256, AgreesWithThePortableCodeOnEveryLengthAroundTheBlocks) {
  std::mt19937 random(7);
  std::string bytes(3 * 64 + 1, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view input(bytes.data(), n);
    EXPECT_EQ(sha256_of(input), sha256_portable(input)) << n;
  }
  std::string large(5 << 20, '\0');
  for (char& c : large) c = static_cast<char>(random());
  EXPECT_EQ(sha256_of(large), sha256_portable(large));
  // Unaligned starts reach the instructions too.
  EXPECT_EQ(sha256_of(std::string_view(large).substr(3, 1000)), sha256_portable(std::string_view(large).substr(3, 1000)));
  RecordProperty("instructions", sha256_has_instructions() ? "yes" : "no");
}

TEST(Sha256, AStreamOfPiecesGivesTheDigestOfTheWhole) {
  std::mt19937 random(3);
  std::string bytes(100'000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const Sha256Digest whole = sha256_portable(bytes);
  for (const bool instructions : {true, false}) {
    for (int round = 0; round < 50; ++round) {
      Sha256Stream stream(instructions);
      std::size_t at = 0;
      while (at < bytes.size()) {
        // Pieces of 0 to 200 bytes, now and then a long one, so block edges fall everywhere.
        std::size_t n = random() % 8 == 0 ? random() % 5000 : random() % 200;
        n = std::min(n, bytes.size() - at);
        stream.update(std::string_view(bytes).substr(at, n));
        at += n;
      }
      EXPECT_EQ(stream.finish(), whole) << instructions << " " << round;
    }
    Sha256Stream empty(instructions);
    EXPECT_EQ(hex_of(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

}  // namespace
}  // namespace tovrin
