// The hidden-character classes.
#include <gtest/gtest.h>

#include "cli/tui/draw/hidden_chars.hpp"

namespace tovrin::tui {
namespace {

TEST(HiddenChars, ClassesOfTheCharactersATerminalDoesntShow) {
  const struct {
    char32_t c;
    std::optional<HiddenClass> want;
  } cases[] = {
      {U'a', std::nullopt},        {U'\t', std::nullopt},        {U'\n', std::nullopt},
      {U'\r', HiddenClass::Control}, {0x1B, HiddenClass::Control}, {0x85, HiddenClass::Control},
      {0x7F, HiddenClass::Control}, {0x200B, HiddenClass::Format}, {0x00AD, HiddenClass::Format},
      {0xFEFF, HiddenClass::Format}, {0x202E, HiddenClass::Direction}, {0x061C, HiddenClass::Direction},
      {0x2066, HiddenClass::Direction}, {0x2065, std::nullopt},  {0xE0041, HiddenClass::Tags},
      {0x100005, HiddenClass::Private}, {0xFE0F, std::nullopt},  {0x1BCA2, HiddenClass::Format},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_char_class(c.c), c.want) << std::hex << static_cast<unsigned>(c.c);
}

}  // namespace
}  // namespace tovrin::tui
