#include "base/hex_prefix.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

TEST(Hex, FirstBytesOnly) {
  const std::vector<std::uint8_t> three = {0x0a, 0xff, 0x00};
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t count;
    std::string want;
  } cases[] = {
      {three, 2, "0aff"},   // a leading 0 below 16, the rest cut
      {three, 0, ""},
      {{}, 4, ""},
      {three, 8, "0aff00"},  // fewer bytes than asked: all of them
      {three, 3, "0aff00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower_first_bytes(c.bytes, c.count), c.want) << c.count;
    // Appended after what the text already holds, which stays as it was.
    std::string text = "key-";
    hex_of_bytes(c.bytes, c.count, text);
    EXPECT_EQ(text, "key-" + c.want) << c.count;
  }
}

}  // namespace
}  // namespace tovrin
