// The give-and-take page: each friend's name and what their computers and the
// person's did for each other lately, on the simple page.
#include "base/text.hpp"
#include "cli/app/groups/give_take.hpp"
#include "cli/app/groups/hours_page.hpp"
#include "cli/tui/draw/simple_page.hpp"

namespace tovrin::app::groups {

void give_and_take_draw(tui::Buffer& buf, const GiveAndTakeView& view, const tui::Theme& theme) {
  using tui::ColourKind;
  const std::size_t content = tui::simple_page_content_width(buf.area().width);
  std::vector<tui::SpanLine> body;
  auto add = [&](std::vector<tui::SpanLine> lines) { body.insert(body.end(), lines.begin(), lines.end()); };
  if (view.rows.empty()) {
    add(tui::simple_page_paragraph("No friend's computer has done work for yours yet, nor yours for theirs.",
                                   ColourKind::Text, content));
  } else {
    add(tui::simple_page_paragraph("What your friends' computers did for yours, and yours for theirs, over the last "
                                   "180 days, the latest counting most:",
                                   ColourKind::Muted, content));
    body.emplace_back();
    std::vector<std::string> names;
    for (const auto& r : view.rows) names.push_back(r.name);
    const std::size_t column = tui::simple_page_name_column(names, content);
    for (const auto& r : view.rows) add(tui::simple_page_row(r.name, r.text, column, content));
  }
  body.emplace_back();
  add(tui::simple_page_paragraph(
      "It only decides which friend goes next on your computers: it can't be spent, sent or bought.", ColourKind::Muted,
      content));
  const std::string right = view.group ? "private group " + *view.group + " · lately" : "your private groups · lately";
  tui::draw_simple_page(buf, " · give-and-take", right, body, "esc leaves", theme);
}

GiveAndTakeView give_and_take_view(const GiveTakeReport& report) {
  GiveAndTakeView view;
  view.group = report.group;
  // Labels come from other people's lists: nothing in them may steer a terminal.
  for (const auto& line : report.lines) view.rows.push_back({outside_line(line.label), line.words.words});
  return view;
}

Status give_take_page_show(const GiveTakeReport& report) {
  const GiveAndTakeView view = give_and_take_view(report);
  return page_full_screen_show([&](tui::Buffer& buf, const tui::Theme& theme) { give_and_take_draw(buf, view, theme); });
}

}  // namespace tovrin::app::groups
