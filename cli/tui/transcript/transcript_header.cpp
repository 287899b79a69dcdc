// The session header card: a box with the product's name, what it does here
// and costs, the folder, place, model and mode, the key hints, and in a wide
// window the rozadu's plate picture beside the text.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/sprite.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;
constexpr std::size_t kHeaderInnerMost = 100;
constexpr std::size_t kHeaderPictureFrom = 84;

WrappedLine header_box_top(std::size_t inner, std::string_view left, std::string_view right) {
  std::string text = " " + std::string(left);
  for (std::size_t i = 0; i < inner + 2; ++i) text += "\u2500";
  return plain_line(text + std::string(right), K::Rule);
}

WrappedLine header_box_row(std::size_t inner, const SpanLine& content) {
  WrappedLine line{{{" ", K::Text}, {"\u2502 ", K::Rule}}, {}, 0};
  line.left.insert(line.left.end(), content.begin(), content.end());
  const std::size_t w = line_display_width(content);
  if (w < inner) line.left.push_back({std::string(inner - w, ' '), K::Text});
  line.left.push_back({" \u2502", K::Rule});
  return line;
}

std::vector<SpanLine> header_text_lines(const SessionHeaderItem& item) {
  const std::string place = outside_line_text(item.place);
  const bool provider = place_label_provider(place).has_value();
  const bool valid = place_label_is_valid(place);
  const bool group = place_label_is(place, PlaceLabel::Kind::Group);
  std::vector<SpanLine> lines;
  lines.push_back({{"tovrin code", K::TextBold}});
  const std::string_view cost = provider ? "your provider bills your key"
                                : valid  ? "tovrin charges nothing"
                                : group  ? "free in your private group"
                                         : "each step costs credits";
  lines.push_back({{fmt::format("works on this folder a step at a time; {}", cost), K::Muted}});
  lines.emplace_back();
  lines.push_back({{outside_line_text(item.folder), K::TextBold},
                   {fmt::format(" \u00B7 {} \u00B7 {} \u00B7 thinking {}", place_label_or_text(place),
                                outside_line_text(item.model), outside_line_text(item.thinking)),
                    K::Muted}});
  SpanLine mode{{item.mode == HeaderMode::Plan  ? "plan mode: looks around and proposes"
                 : item.mode == HeaderMode::Ask ? "asks before each change and command"
                                                : "goes ahead with what the sandbox allows",
                 K::Text}};
  if (provider) {
    mode.push_back({" \u00B7 billed to your key; the cost shown is an estimate", K::Muted});
  } else if (!valid && !group) {
    mode.push_back({" \u00B7 this task's budget ", K::Muted});
    mode.push_back({format_micro_amount(item.budget) + " credits", K::Amber});
  }
  if (item.balance_known) {
    mode.push_back({" \u00B7 you have ", K::Muted});
    mode.push_back({credits_short_text(item.balance) + " credits", K::Amber});
  }
  lines.push_back(std::move(mode));
  lines.emplace_back();
  lines.push_back({{"/", K::TextBold}, {" commands", K::Muted}, {"   ", K::Text}, {"@", K::TextBold}, {" files", K::Muted},
                   {"   ", K::Text}, {"!", K::TextBold}, {" a command of yours", K::Muted}, {"   ", K::Text},
                   {"?", K::TextBold}, {" keys", K::Muted}, {"   ", K::Text}, {"shift+tab", K::TextBold},
                   {" mode", K::Muted}});
  if (item.first_time) {
    lines.emplace_back();
    lines.push_back({{std::string(agent::kPublicNetworkDisclosure), K::Muted}});
    lines.push_back({{"A step says which kind of computer answered it, when that changes: a Mac, an NVIDIA computer or "
                      "another computer.",
                      K::Muted}});
  }
  if (place_parse_your_server(place)) {
    lines.emplace_back();
    lines.push_back({{"On your server, tovrin can't see where the model runs or who reads what each step sends; every "
                      "step's label says so. tovrin shows no price for it.",
                      K::Muted}});
  } else if (place == "this computer") {
    lines.emplace_back();
    lines.push_back({{"On this computer, tovrin's own engine runs the model in its sandbox: the steps don't leave this "
                      "computer.",
                      K::Muted}});
  }
  return lines;
}

}  // namespace

void paint_item(const SessionHeaderItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const ArtFrame& plate = rozadu_art_frame("plate");
  const std::size_t u = width > 6 ? width - 6 : 0;
  const std::size_t inner = std::min(u, kHeaderInnerMost);
  const bool picture = u >= kHeaderPictureFrom;
  const std::size_t p = picture ? std::size_t{plate.width} + 2 : 0;
  const std::size_t t = std::max<std::size_t>(20, inner > p ? inner - p : 0);
  std::vector<SpanLine> text_rows;
  for (const SpanLine& line : header_text_lines(item))
    for (SpanLine& row : wrap_text(line, t, t, 0)) {
      row = spans_plain_spaces(std::move(row));
      text_rows.push_back(std::move(row));
    }
  std::vector<SpanLine> picture_rows;
  if (picture) picture_rows = art_frame_lines(plate);
  const std::size_t rows = picture ? std::max(picture_rows.size(), text_rows.size() + 1) : text_rows.size();
  out.push_back(header_box_top(inner, "\u256D", "\u256E"));
  if (!item.compact) out.push_back(header_box_row(inner, {}));
  for (std::size_t r = 0; r < rows; ++r) {
    SpanLine content;
    if (picture) {
      if (r < picture_rows.size()) content = picture_rows[r];
      const std::size_t w = line_display_width(content);
      if (w < p) content.push_back({std::string(p - w, ' '), K::Text});
      if (r >= 1 && r - 1 < text_rows.size()) content.insert(content.end(), text_rows[r - 1].begin(), text_rows[r - 1].end());
    } else if (r < text_rows.size()) {
      content = text_rows[r];
    }
    out.push_back(header_box_row(inner, content));
  }
  if (!item.compact) out.push_back(header_box_row(inner, {}));
  out.push_back(header_box_top(inner, "\u2570", "\u256F"));
}

}  // namespace tovrin::tui::paint
