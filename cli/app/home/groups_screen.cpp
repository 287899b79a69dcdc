// Drawing the private groups screen.
#include "cli/app/home/groups_screen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/hosting/host_view.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/sprite.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::app::home {
namespace {

using GsKind = ComputerReach::Kind;

std::uint16_t gs_cell(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xFFFF)); }

tui::Style gs_colour(const tui::Theme& theme, int kind) {
  return tui::theme_colour(theme, static_cast<tui::ColourKind>(kind));
}

std::string gs_joined_models(const std::vector<std::string>& models) {
  std::string out;
  for (const auto& m : models) out += (out.empty() ? "" : ", ") + m;
  return out;
}

const ComputerReach& gs_shown_reach(const GroupComputer& c) {
  if (c.reach.kind == GsKind::asking && c.last_reach) return c.last_reach->first;
  return c.reach;
}

std::string_view gs_reach_face(GsKind kind) {
  switch (kind) {
    case GsKind::serving: return "(o_o)";
    case GsKind::online:
    case GsKind::not_listed: return "(-_-)";
    case GsKind::asking:
    case GsKind::offline: break;
  }
  return "(u_u)";
}

// The mascot's mood: working, done, paused, asleep, stopped.
std::uint8_t gs_reach_mood(GsKind kind) {
  switch (kind) {
    case GsKind::serving: return 0;
    case GsKind::online:
    case GsKind::not_listed: return 2;
    case GsKind::asking:
    case GsKind::offline: break;
  }
  return 3;
}

struct GsScreenBox {
  int width = 0, height = 0, margin = 0;
};

void gs_group_title(tui::Buffer& buf, const GsScreenBox& box, const GroupsScreenView& screen, const GroupView& group,
                    bool chosen, int row, const tui::Theme& theme) {
  std::string owner = "its owner";
  for (const auto& c : group.computers)
    if (c.is_owner) {
      owner = c.name;
      break;
    }
  const bool questions = screen.questions_group && *screen.questions_group == group.name;
  std::string label = group.owned ? std::string(" · you own it") : fmt::format(" · {}'s", owner);
  if (questions) label += " · your questions go here";
  std::uint16_t x = tui::draw_text_clipped(buf, gs_cell(box.margin - 1), gs_cell(row), chosen ? "› " : "  ", gs_colour(theme, 10));
  x = tui::draw_text_clipped(buf, x, gs_cell(row), fmt::format("▕private group {}▏", group.name), gs_colour(theme, 1));
  tui::draw_text_clipped(buf, x, gs_cell(row), label, gs_colour(theme, 4));
}

// A note wrapped into `rows` rows at the block's width, behind the face.
int gs_draw_note(tui::Buffer& buf, const GsScreenBox& box, std::string_view text, std::size_t rows, int column, int row,
              int stop, const tui::Theme& theme) {
  const int width = std::max(1, box.width - box.margin - column - 7);
  bool first = true;
  for (const auto& line : tui::lay_out_rows(text, std::size_t(width), rows)) {
    if (row >= stop) break;
    if (first) tui::draw_text_clipped(buf, gs_cell(column), gs_cell(row), "(-_-)", gs_colour(theme, 4));
    first = false;
    tui::draw_text_clipped(buf, gs_cell(column + 7), gs_cell(row), line, gs_colour(theme, 0));
    ++row;
  }
  return row;
}

int gs_pairing_block(tui::Buffer& buf, const GsScreenBox& box, const GroupsScreenView& screen, const GroupView& group,
                     int column, int row, int stop, const tui::Theme& theme) {
  const std::uint16_t right = gs_cell(box.width - box.margin);
  if (group.pairing && row < stop) {
    std::uint16_t x = tui::draw_text_clipped(buf, gs_cell(column), gs_cell(row), "pairing code ", gs_colour(theme, 4));
    x = tui::draw_text_clipped(buf, x, gs_cell(row), group.pairing->first, gs_colour(theme, 1));
    tui::draw_text_clipped(buf, x, gs_cell(row),
                           fmt::format(", open until {}: tovrin group join on the other computer",
                                       format_clock_time(group.pairing->second)),
                           gs_colour(theme, 4));
    ++row;
  }
  if (screen.far_code && screen.far_code->first == group.name && row < stop) {
    tui::draw_text_clipped(buf, gs_cell(column), gs_cell(row), "from another network (c copies it): ", gs_colour(theme, 4));
    tui::draw_text_truncated(buf, gs_cell(column + 36), gs_cell(row), "tovrin group join " + screen.far_code->second,
                             gs_colour(theme, 0), right);
    ++row;
  }
  if (group.group_note) row = gs_draw_note(buf, box, *group.group_note, 3, column, row, stop, theme);
  std::vector<std::string> unlisted;
  for (const auto& c : group.computers)
    if (!c.this_computer && gs_shown_reach(c).kind == GsKind::not_listed) unlisted.push_back(c.name);
  if (!unlisted.empty())
    row = gs_draw_note(buf, box, groups::grove_unlisted_for_friends_text(unlisted), 6, column, row, stop, theme);
  int shown = 0;
  for (auto j = group.joins.rbegin(); j != group.joins.rend() && shown < 2 && row < stop; ++j, ++shown) {
    tui::draw_text_truncated(buf, gs_cell(column), gs_cell(row),
                             fmt::format("joined {} by {}: {} · {}", format_clock_time(j->at_ms), j->how, j->label, j->node),
                             gs_colour(theme, 4), right);
    ++row;
  }
  return row;
}

void gs_draw_guide(tui::Buffer& buf, const GsScreenBox& box, const tui::Theme& theme, bool nvidia, std::uint64_t tick) {
  const int m = box.margin;
  tui::draw_text_clipped(buf, gs_cell(m), 3,
                         "This computer isn't in a private group: your own computers, serving each other, free.",
                         gs_colour(theme, 0));
  tui::sprite_draw_small(buf, gs_cell(m + 2), 5, nvidia ? 1 : 2, 2, tick, theme, false);
  tui::draw_text_clipped(buf, gs_cell(m + 2), 13, "this computer", gs_colour(theme, 1));
  if (box.width > 59) {
    tui::draw_text_clipped(buf, gs_cell(m + 28), 6, "┌ ─ ─ ─ ─ ─ ┐", gs_colour(theme, 6));
    tui::draw_text_clipped(buf, gs_cell(m + 28), 8, "  another   ", gs_colour(theme, 6));
    tui::draw_text_clipped(buf, gs_cell(m + 28), 9, "  computer  ", gs_colour(theme, 6));
    tui::draw_text_clipped(buf, gs_cell(m + 28), 11, "└ ─ ─ ─ ─ ─ ┘", gs_colour(theme, 6));
    tui::draw_text_clipped(buf, gs_cell(m + 28), 13, "yours, anywhere", gs_colour(theme, 4));
  }
  static constexpr std::string_view kSteps[] = {
      "1  tovrin group create home, on this computer",
      "2  tovrin group invite home: a code for the other computer",
      "3  tovrin group join, on the other computer, and type the code",
      "   the computer with the model then runs tovrin host --group home",
  };
  int row = 15;
  for (auto step : kSteps) tui::draw_text_clipped(buf, gs_cell(m + 2), gs_cell(row++), step, gs_colour(theme, 4));
}

void gs_draw_cards(tui::Buffer& buf, const GsScreenBox& box, const GroupsScreenView& screen,
                const std::vector<GroupView>& groups, std::size_t chosen, const tui::Theme& theme) {
  const int m = box.margin, h = box.height;
  const int q = (h - 5) / 13 - 1;
  const std::size_t first = q >= 0 && chosen > std::size_t(q) ? chosen - std::size_t(q) : (q < 0 ? chosen : 0);
  const std::size_t k = std::size_t(std::max(1, (box.width - 2 * m) / 26));
  int r = 3;
  for (std::size_t i = first; i < groups.size(); ++i) {
    if (i != first && r + 13 > h - 1) break;
    const GroupView& g = groups[i];
    draw_group_title(buf, screen, g, i == chosen, r, theme);
    const std::size_t cards = std::min(k, g.computers.size());
    for (std::size_t c = 0; c < cards; ++c) {
      const GroupComputer& pc = g.computers[c];
      const int x = m + 2 + 26 * int(c);
      const ComputerReach& shown = gs_shown_reach(pc);
      if (pc.species != 255)
        tui::sprite_draw_small(buf, gs_cell(x), gs_cell(r + 2), pc.species, gs_reach_mood(shown.kind), 0, theme, false);
      else
        tui::draw_text_clipped(buf, gs_cell(x + 4), gs_cell(r + 6), gs_reach_face(shown.kind), gs_colour(theme, 4));
      if (c + 1 < cards) {
        auto dim = [](const GroupComputer& gc) {
          return gc.reach.kind == GsKind::asking || gc.reach.kind == GsKind::offline;
        };
        std::string line;
        for (int n = 0; n < 12; ++n) line += "─";
        tui::draw_text_clipped(buf, gs_cell(x + 13), gs_cell(r + 8), line,
                               gs_colour(theme, dim(pc) || dim(g.computers[c + 1]) ? 6 : 10));
      }
      std::string title = pc.name;
      if (pc.this_computer) title += " · this computer";
      if (pc.owner_name) title += fmt::format(" · {}'s", *pc.owner_name);
      tui::draw_text_truncated(buf, gs_cell(x), gs_cell(r + 9), title, gs_colour(theme, 1), gs_cell(x + 25));
      const std::string detail = (pc.is_owner ? "the owner · " : "") + computer_detail_text(pc);
      int row = r + 10;
      for (const auto& line : tui::lay_out_rows(detail, 24, 2))
        tui::draw_text_clipped(buf, gs_cell(x), gs_cell(row++), line, gs_colour(theme, 4));
    }
    if (g.computers.size() > k)
      tui::draw_text_clipped(buf, gs_cell(m + 2), gs_cell(r + 12),
                             fmt::format("and {} more: a wider window shows them", g.computers.size() - k),
                             gs_colour(theme, 4));
    const int after = draw_pairing_block(buf, screen, g, m + 2, r + 12, h - 2, theme);
    r = std::max(r + 13, after > r + 12 ? after + 1 : after);
  }
}

void gs_draw_rows(tui::Buffer& buf, const GsScreenBox& box, const GroupsScreenView& screen,
               const std::vector<GroupView>& groups, std::size_t chosen, const tui::Theme& theme) {
  const int m = box.margin, h = box.height;
  int row = 3;
  for (std::size_t i = 0; i < groups.size() && row + 2 < h - 2; ++i) {
    const GroupView& g = groups[i];
    draw_group_title(buf, screen, g, i == chosen, row, theme);
    ++row;
    for (const auto& c : g.computers) {
      if (row >= h - 2) break;
      tui::draw_text_clipped(buf, gs_cell(m + 3), gs_cell(row), gs_reach_face(gs_shown_reach(c).kind),
                             gs_colour(theme, c.reach.kind == GsKind::serving ? 10 : 4));
      tui::draw_text_clipped(buf, gs_cell(m + 10), gs_cell(row), computer_row_text(c), gs_colour(theme, 0));
      ++row;
    }
    row = draw_pairing_block(buf, screen, g, m + 10, row, h - 2, theme);
  }
}

GsScreenBox gs_box_of(const tui::Buffer& buf) {
  GsScreenBox box;
  box.width = buf.area().width;
  box.height = buf.area().height;
  box.margin = tui::screen_margin(buf.area().width);
  return box;
}

}  // namespace

void draw_group_title(tui::Buffer& buf, const GroupsScreenView& screen, const GroupView& group, bool chosen, int row,
                      const tui::Theme& theme) {
  gs_group_title(buf, gs_box_of(buf), screen, group, chosen, row, theme);
}

int draw_pairing_block(tui::Buffer& buf, const GroupsScreenView& screen, const GroupView& group, int column, int row,
                       int stop, const tui::Theme& theme) {
  return gs_pairing_block(buf, gs_box_of(buf), screen, group, column, row, stop, theme);
}

std::vector<GroupView> group_views_of(const groups::GroveView& view, bool asking) {
  std::vector<GroupView> out;
  for (const auto& g : view.groups) {
    GroupView v;
    v.name = g.name;
    v.owned = g.is_owner;
    for (const auto& m : g.members) {
      GroupComputer c;
      c.name = m.label;
      c.owner_name = m.friend_name;
      c.this_computer = m.this_computer;
      c.is_owner = m.owners_computer;
      c.species = static_cast<std::uint8_t>(m.species);
      if (m.species != groups::Species::none) c.description = std::string(hosting::host_species_words(c.species));
      c.reach = computer_reach_of(m.reach);
      if (asking && !m.this_computer) {
        if (m.reach.kind != groups::Reach::Kind::not_asked && m.at_ms) c.last_reach = std::pair{c.reach, *m.at_ms};
        c.reach = ComputerReach{};
      }
      v.computers.push_back(std::move(c));
    }
    for (const auto& j : g.joins) v.joins.push_back(GroupJoin{j.label, j.short_id, j.how, j.at_ms});
    if (g.invite) v.pairing = std::pair{g.invite->code, g.invite->expires_ms};
    v.group_note = g.lapsed;
    out.push_back(std::move(v));
  }
  return out;
}

ComputerReach computer_reach_of(const groups::Reach& r) {
  switch (r.kind) {
    case groups::Reach::Kind::not_asked: return {GsKind::asking, {}};
    case groups::Reach::Kind::serving: return {GsKind::serving, r.models};
    case groups::Reach::Kind::online: return {GsKind::online, {}};
    case groups::Reach::Kind::not_listed: return {GsKind::not_listed, {}};
    case groups::Reach::Kind::away: break;
  }
  return {GsKind::offline, {}};
}

std::string computer_state_words(const ComputerReach& reach) {
  switch (reach.kind) {
    case GsKind::asking: return "asking…";
    case GsKind::serving: return reach.models.empty() ? std::string("serving") : "serving " + gs_joined_models(reach.models);
    case GsKind::online: return "online, serving nothing";
    case GsKind::not_listed: return "online, its file isn't for friends";
    case GsKind::offline: break;
  }
  return "offline: asleep, off, or not hosting";
}

std::string computer_detail_text(const GroupComputer& c) {
  if (c.reach.kind == GsKind::asking && c.last_reach) {
    const ComputerReach& last = c.last_reach->first;
    std::string words = last.kind == GsKind::serving ? "serving " + gs_joined_models(last.models)
                        : last.kind == GsKind::online || last.kind == GsKind::not_listed ? std::string("online")
                                                                                      : std::string("offline");
    return fmt::format("{} at {} · asking again", words, format_clock_time(c.last_reach->second));
  }
  return computer_state_words(c.reach);
}

std::string computer_row_text(const GroupComputer& c) {
  std::string about = c.this_computer ? std::string("this computer") : c.description;
  if (c.is_owner) about += ", the owner";
  if (c.owner_name) about += fmt::format(", {}'s", *c.owner_name);
  if (about.starts_with(", ")) about.erase(0, 2);
  if (about.empty()) return fmt::format("{} · {}", c.name, computer_detail_text(c));
  return fmt::format("{} · {} · {}", c.name, about, computer_detail_text(c));
}

void draw_groups_screen(tui::Buffer& buf, const GroupsScreenView& screen, const std::vector<GroupView>& groups,
                        const tui::Theme& theme, bool nvidia, std::uint64_t tick) {
  const GsScreenBox box = gs_box_of(buf);
  tui::paint_screen(buf, theme);
  const std::uint16_t after = tui::draw_text_clipped(buf, gs_cell(box.margin - 1), 0, "t◎vrin", gs_colour(theme, 1));
  tui::draw_text_clipped(buf, after, 0, " · private groups", gs_colour(theme, 4));
  const std::string_view right = "private: tovrin sees nothing · free";
  tui::draw_text_clipped(buf, gs_cell(box.width - box.margin + 1 - int(text_display_width(right))), 0, right,
                         gs_colour(theme, 4));
  tui::draw_rule_line(buf, 1, theme);
  if (groups.empty()) {
    gs_draw_guide(buf, box, theme, nvidia, tick);
  } else {
    const std::size_t chosen = std::min(screen.selected, groups.size() - 1);
    if (box.width >= 60 && box.height >= 18) gs_draw_cards(buf, box, screen, groups, chosen, theme);
    else gs_draw_rows(buf, box, screen, groups, chosen, theme);
  }
  if (box.height >= 2) tui::draw_rule_line(buf, gs_cell(box.height - 2), theme);
  const std::string foot = screen.notice ? *screen.notice
                           : groups.empty()
                               ? std::string("esc home")
                               : std::string("↑↓ choose · d questions go here · f the public network · i invite a "
                                             "computer · esc home");
  tui::draw_text_clipped(buf, gs_cell(box.margin), gs_cell(box.height - 1), foot, gs_colour(theme, 4));
}

}  // namespace tovrin::app::home
