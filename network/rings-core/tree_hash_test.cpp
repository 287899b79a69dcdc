// BLAKE3 as the build compiles it, against Debian's b3sum (another implementation).
#include "network/rings-core/tree_hash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/encodings.hpp"
#include "testing/run.hpp"

namespace tovrin::rings {
namespace {
namespace fs = std::filesystem;

constexpr const char* kB3sum = "/usr/bin/b3sum";
constexpr std::size_t kOutLen = 131;  // more than one 64-byte output block
constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "tovrin tree-hash test 2026-12 derive";

std::string input_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return hex_encode(ByteView(bytes)); }

// Our output for `input`, checked to come out the same whether the input arrives at
// once or in uneven pieces, and whether it is read at 32 bytes or longer.
std::string ours(TreeHash (*start)(), const std::string& input) {
  TreeHash whole = start();
  whole.update(input);
  std::array<std::uint8_t, kOutLen> out{};
  whole.finish(out);
  TreeHash pieces = start();
  for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step % 97 + 13)
    pieces.update(std::string_view(input).substr(at, step));
  std::array<std::uint8_t, kOutLen> again{};
  pieces.finish(again);
  EXPECT_EQ(hex_of(again), hex_of(out)) << "fed in pieces, " << input.size() << " bytes";
  const Digest32 short_out = whole.digest();
  EXPECT_EQ(hex_of(short_out), hex_of(std::span(out).first(32))) << input.size() << " bytes";
  return hex_of(out);
}

TEST(TreeHash, EachModeAgreesWithB3sumAcrossChunkAndBlockEdges) {
  ASSERT_TRUE(fs::exists(kB3sum)) << "b3sum is missing: run scripts/install-deps";
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 100'000};
  testing::TempDir dir;
  std::vector<std::string> files;
  for (std::size_t size : sizes) files.push_back(dir.write("in-" + std::to_string(size), input_of(size)).string());

  struct Mode {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> stdin_text;
    TreeHash (*start)();
  };
  const Mode modes[] = {
      {"plain", {}, std::nullopt, [] { return TreeHash::plain(); }},
      {"keyed", {"--keyed"}, std::string(kKey),
       [] {
         Fixed<32> key{};
         std::copy(kKey.begin(), kKey.end(), key.begin());
         return TreeHash::keyed(key);
       }},
      {"derive-key", {"--derive-key", std::string(kContext)}, std::nullopt,
       [] { return TreeHash::derive_key(kContext); }},
  };
  for (const Mode& mode : modes) {
    testing::RunOptions run;
    run.args = mode.flags;
    run.args.insert(run.args.end(), {"--length", std::to_string(kOutLen), "--no-names"});
    run.args.insert(run.args.end(), files.begin(), files.end());
    run.stdin_text = mode.stdin_text;
    const testing::RunResult theirs = testing::run(kB3sum, run);
    ASSERT_EQ(theirs.status, 0) << mode.name << ": " << theirs.err;
    std::istringstream lines(theirs.out);
    for (std::size_t size : sizes) {
      std::string expected;
      ASSERT_TRUE(std::getline(lines, expected)) << mode.name;
      EXPECT_EQ(ours(mode.start, input_of(size)), expected) << mode.name << ", " << size << " bytes";
    }
  }
}

}  // namespace
}  // namespace tovrin::rings
