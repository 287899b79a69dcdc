// Characters a terminal doesn't show (zero-width and format characters,
// direction overrides, controls, tag characters and runs of variation
// selectors that can carry a whole hidden message, private-use characters)
// found and each run replaced by a visible label: ‹U+200B›, ‹U+200B ×3›,
// ‹hidden: …›. Nothing is removed silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/hidden_chars.hpp"

namespace tovrin::tui {

/// One run of hidden characters in a text.
struct HiddenSpan {
  std::size_t start = 0, end = 0;  // bytes
  std::string label;
  std::optional<std::string> hidden_text;  // a message the run spells
  std::size_t count = 0;                   // characters in the run
  HiddenClass kind = HiddenClass::Format;
  bool operator==(const HiddenSpan&) const = default;
};

/// The runs, in text order.
std::vector<HiddenSpan> hidden_char_spans(std::string_view text);
/// The text with each run replaced by its label.
std::string reveal_hidden_chars(std::string_view text);
/// "‹U+200B›": one character's label.
std::string hidden_char_label(char32_t c);

}  // namespace tovrin::tui
