// Which characters a terminal doesn't show: format and zero-width characters,
// text-direction controls, tag characters, control characters and the
// private-use characters of plane 16.
#pragma once

#include <cstdint>
#include <optional>

namespace tovrin::tui {

enum class HiddenClass : std::uint8_t { Format = 0, Direction = 1, Tags = 2, Selectors = 3, Control = 4, Private = 5 };

/// The class of a hidden character, or nothing for a visible one (tab and line
/// feed are visible; variation selectors alone are visible too). Pure.
std::optional<HiddenClass> hidden_char_class(char32_t c);

}  // namespace tovrin::tui
