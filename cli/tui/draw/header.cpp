// The screen header at the top right: a note, where questions go and the credits.
#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

namespace {

struct HeaderPart {
  std::string text;
  Style style;
};

// The parts shown in a room of `room` columns, left to right; the credits
// parts already carry their " · ".
std::vector<HeaderPart> header_parts(std::size_t room, std::string_view note, const std::optional<std::string>& group,
                                     const std::optional<std::string>& credits, const Theme& theme) {
  Style label_style = theme_colour(theme, group ? ColourKind::Muted : ColourKind::TextBold);
  if (!group) label_style.bg = selection_colour(theme);
  const HeaderPart note_part{std::string(note) + " · ", theme_colour(theme, ColourKind::Muted)};
  const HeaderPart label{group ? "▕private group " + *group + "▏" : " public network ", label_style};
  const HeaderPart dot{" · ", theme_colour(theme, ColourKind::Muted)};
  const HeaderPart credits_part{credits ? *credits + " credits" : "credits unknown", theme_colour(theme, credits ? ColourKind::Amber : ColourKind::Muted)};
  const auto width = [](const std::vector<HeaderPart>& parts) {
    std::size_t w = 0;
    for (const HeaderPart& p : parts) w += text_display_width(p.text);
    return w;
  };
  const std::vector<std::vector<HeaderPart>> choices = [&] {
    std::vector<std::vector<HeaderPart>> c{{note_part, label, dot, credits_part}, {label, dot, credits_part}};
    if (credits) c.push_back({label, dot, {*credits, theme_colour(theme, ColourKind::Amber)}});
    c.push_back({label});
    return c;
  }();
  for (const auto& choice : choices)
    if (width(choice) <= room) return choice;
  if (group && room > 17) {
    std::size_t budget = room - 17;
    const std::string name = take_chars_within(*group, budget);
    return {{"▕private group " + name + "…▏", label_style}};
  }
  return {};
}

}  // namespace

void draw_screen_header(Buffer& buf, std::uint16_t left, std::uint16_t right, std::string_view note,
                        const std::optional<std::string>& group, const std::optional<std::string>& credits,
                        const Theme& theme) {
  const std::size_t room = right > left ? right - left : 0;
  const std::vector<HeaderPart> parts = header_parts(room, note, group, credits, theme);
  std::size_t total = 0;
  for (const HeaderPart& p : parts) total += text_display_width(p.text);
  std::uint16_t x = total > right ? 0 : static_cast<std::uint16_t>(right - total);
  for (const HeaderPart& p : parts) x = draw_text_clipped(buf, x, 0, p.text, p.style);
}

}  // namespace tovrin::tui
