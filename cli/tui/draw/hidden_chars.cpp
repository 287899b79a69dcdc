// The hidden-character classes.
#include "cli/tui/draw/hidden_chars.hpp"

namespace tovrin::tui {

std::optional<HiddenClass> hidden_char_class(char32_t c) {
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
    return HiddenClass::Direction;
  if (c == 0x00AD || c == 0x034F || c == 0x180E || (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) ||
      (c >= 0x206A && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1BCA0 && c <= 0x1BCA3))
    return HiddenClass::Format;
  if (c >= 0xE0000 && c <= 0xE007F) return HiddenClass::Tags;
  if (c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return HiddenClass::Control;
  if (c >= 0x100000 && c <= 0x10FFFD) return HiddenClass::Private;
  return std::nullopt;
}

}  // namespace tovrin::tui
