// Drawing the tree view: the header, the list of rows drawn as a tree, the
// right pane with its scroll, the foot with the key help and the notice.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace tovrin::tui {
namespace {

using TdCK = ColourKind;
using TdK = TreeRowKind;

std::size_t td_width(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    decode_utf8_at(text, pos);
    ++n;
  }
  return n;
}

Style td_style(const Theme& theme, TdCK kind, bool on_bar) {
  Style s = theme_colour(theme, kind);
  if (on_bar) s.bg = theme_colour(theme, TdCK::DimFill).bg ? theme_colour(theme, TdCK::DimFill).bg : selection_colour(theme);
  return s;
}

Colour td_bar_colour(const Theme& theme) { return selection_colour(theme); }

// One row's pieces, drawn left to right from x.
struct RowPen {
  Buffer& buf;
  const Theme& theme;
  std::uint16_t y;
  std::uint16_t x;
  std::uint16_t right;
  bool bar;
  void put(std::string_view text, TdCK kind) { x = draw_text_truncated(buf, x, y, text, pen_style(kind), right); }
  Style pen_style(TdCK kind) const {
    Style s = theme_colour(theme, kind);
    if (bar) s.bg = td_bar_colour(theme);
    return s;
  }
};

bool td_last_of_message(const TaskTree& t, std::size_t step) {
  for (std::size_t i = t.steps.size(); i-- > 0;)
    if (t.steps[i].message == t.steps[step].message) return i == step;
  return true;
}

bool td_step_running(const TreeView& v, std::size_t task, std::size_t step) {
  return tree_view_live_task(v) == task && v.turn_running && step + 1 == v.project.tasks[task].steps.size();
}

std::pair<std::string, TdCK> td_helpers_words(const TreeView& v, std::size_t task, const TreeStep& s, bool open) {
  const TaskTree& t = v.project.tasks[task];
  std::vector<std::pair<std::string, std::size_t>> labels;
  std::size_t count = 0;
  for (const TreeHelper& h : t.helpers) {
    if (h.from_step != s.n) continue;
    ++count;
    std::string label;
    if (!h.end) label = tree_view_live_task(v) == task && v.turn_running ? "at work" : "cut off";
    else if (*h.end == "failed" || *h.end == "stopped") label = *h.end;
    else if (*h.end == "budget") label = trim_white_space(h.report).empty() ? "out of credits" : "reported";
    else label = "reported";
    auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& x) { return x.first == label; });
    if (it == labels.end()) labels.emplace_back(label, 1);
    else ++it->second;
  }
  std::string text;
  if (count == 1) text = "a helper: " + labels[0].first;
  else {
    for (const auto& [l, n] : labels) text += (text.empty() ? "" : ", ") + fmt::format("{} {}", n, l);
    text = fmt::format("{} helpers: {}", count, text);
  }
  TdCK role = TdCK::Text;
  for (const auto& [l, n] : labels) {
    if (l == "failed") role = TdCK::Alert;
    else if (l == "at work" && role != TdCK::Alert) role = TdCK::Bright;
  }
  return {fmt::format("{} {}", open ? "\u25be" : "\u25b8", text), role};
}

// The skills' count, then, once one has a life, how many stand where.
std::string td_skills_summary(const ProjectTree& p) {
  std::string out = count_words(p.skills.size(), "skill", "skills");
  std::uint64_t kept = 0, on_trial = 0, set_aside = 0;
  bool any = false;
  for (const auto& [name, description] : p.skills) {
    const agent::SkillRow* row = project_skill_row(p, name);
    if (!row) continue;
    any = true;
    using Standing = agent::SkillRow::Standing;
    const Standing standing = row->life->standing;
    ++(standing == Standing::kept ? kept : standing == Standing::on_trial ? on_trial : set_aside);
  }
  if (!any) return out;
  std::string counts;
  for (const auto& [n, word] : {std::pair{kept, "kept"}, std::pair{on_trial, "on trial"}, std::pair{set_aside, "set aside"}})
    if (n != 0) counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", n, word);
  return out + ", " + counts;
}

std::string td_rules_summary(const ProjectTree& p) {
  std::vector<std::string> pieces;
  for (const auto& r : p.rules) pieces.push_back(fmt::format("{} {} lines", r.path, r.lines));
  if (!p.decisions.empty())
    pieces.push_back(count_words(p.decisions.size(), "decision", "decisions"));
  if (!p.skills.empty()) pieces.push_back(td_skills_summary(p));
  if (pieces.empty()) return "nothing written down yet: /init drafts AGENTS.md";
  std::string out;
  for (const auto& x : pieces) out += (out.empty() ? "" : " \u00b7 ") + x;
  return out;
}

std::string td_code_summary(const ProjectTree& p) {
  std::string out = p.files == 1 ? "1 file" : fmt::format("{} files", digits_with_commas(p.files));
  if (!p.languages.empty()) {
    std::string l;
    for (std::size_t i = 0; i < p.languages.size() && i < 3; ++i)
      l += (l.empty() ? "" : ", ") + fmt::format("{} {}", p.languages[i].first, p.languages[i].second);
    out += " \u00b7 " + l;
  }
  if (p.branch) out += " \u00b7 on " + *p.branch;
  return out;
}

void td_row(const TreeView& v, Buffer& buf, const Theme& theme, const TreeRow& r, std::uint16_t x, std::uint16_t y,
            std::uint16_t width, bool chosen) {
  const std::uint16_t end = width > 0 ? static_cast<std::uint16_t>(width - 1) : 0;
  if (chosen) fill_input_span(buf, y, 0, end, theme);
  RowPen pen{buf, theme, y, x, end, chosen && !v.detail_focus};
  std::optional<std::uint64_t> credits;
  bool always = false;
  if (r.kind <= TdK::Aside) {
    const TaskTree& t = v.project.tasks[r.task];
    const bool last_message = [&] {
      const std::size_t m = r.kind == TdK::Message ? r.a
                            : r.kind == TdK::Step  ? t.steps[r.a].message
                            : r.kind == TdK::Aside ? t.asides[r.a].message
                                                 : 0;
      return t.messages.empty() || m + 1 == t.messages.size();
    }();
    switch (r.kind) {
      case TdK::Task: {
        pen.put("\u2523\u2501\u2501 ", TdCK::Rule);
        const auto [face, role] = tree_task_face(v, r.task);
        pen.put(face, role);
        // One blank column, left as it is: with the pane's keys it keeps the bar.
        if (pen.x < pen.right) ++pen.x;
        credits = t.micro_credits;
        always = true;
        pen.right = static_cast<std::uint16_t>(std::max<int>(0, end - static_cast<int>(td_width(credits_short_text(t.micro_credits))) - 2));
        pen.put(t.name, TdCK::TextBold);
        break;
      }
      case TdK::Message: {
        const TreeMessage& m = t.messages[r.a];
        pen.put("\u2503   ", TdCK::Rule);
        pen.put(m.earlier_attempt ? "\u251c\u2504 " : last_message ? "\u2514\u2500 " : "\u251c\u2500 ", TdCK::Rule);
        pen.put(m.joined ? "and " : "you ", TdCK::MutedBold);
        pen.put(first_nonblank_line(m.text), m.earlier_attempt ? TdCK::Dim : TdCK::Text);
        if (m.earlier_attempt && pen.x + 19 < end) {
          pen.x = static_cast<std::uint16_t>(pen.x + 1);
          pen.put("(earlier attempt)", TdCK::Muted);
        }
        break;
      }
      case TdK::Step: {
        const TreeStep& s = t.steps[r.a];
        pen.put("\u2503   ", TdCK::Rule);
        pen.put(last_message ? "    " : "\u2502   ", TdCK::Rule);
        pen.put(td_last_of_message(t, r.a) ? "\u2514\u2500 " : "\u251c\u2500 ", TdCK::Rule);
        pen.put(fmt::format("{:>2} ", s.n), TdCK::Muted);
        const bool helpers = std::any_of(t.helpers.begin(), t.helpers.end(), [&](const TreeHelper& h) { return h.from_step == s.n; });
        auto [text, role] = helpers ? td_helpers_words(v, r.task, s, v.expanded.contains(r))
                                    : step_outcome_words(s, td_step_running(v, r.task, r.a));
        if (s.micro_credits) {
          credits = s.micro_credits;
          pen.right = static_cast<std::uint16_t>(std::max<int>(0, end - static_cast<int>(td_width(credits_short_text(s.micro_credits))) - 2));
        }
        if (!helpers && td_step_running(v, r.task, r.a) && role == TdCK::Text) role = TdCK::Bright;
        pen.put(text, role);
        break;
      }
      case TdK::Helper:
      case TdK::HelperStep: {
        const TreeHelper& h = t.helpers[r.a];
        pen.put("\u2503   ", TdCK::Rule);
        pen.put(tree_helper_prefix(v, r.task, r.a, r.kind == TdK::HelperStep), TdCK::Rule);
        if (r.kind == TdK::Helper) {
          const auto [face, role] = tree_helper_face(v, r.task, r.a);
          pen.put(face, role);
          pen.put(fmt::format(" helper {}: ", h.number), TdCK::TextBold);
          if (h.micro_credits) {
            credits = h.micro_credits;
            pen.right = static_cast<std::uint16_t>(
                std::max<int>(0, end - static_cast<int>(td_width(credits_short_text(h.micro_credits))) - 2));
          }
          pen.put(first_nonblank_line(h.job), TdCK::Text);
        } else {
          pen.put(r.b + 1 == h.steps.size() ? "  \u2514\u2500 " : "  \u251c\u2500 ", TdCK::Rule);
          const TreeStep& s = h.steps[r.b];
          pen.put(fmt::format("{:>2} ", s.n), TdCK::Muted);
          const bool running = tree_view_live_task(v) == r.task && v.turn_running && !h.end && r.b + 1 == h.steps.size();
          auto [text, role] = step_outcome_words(s, running);
          if (running && role == TdCK::Text) role = TdCK::Bright;
          if (s.micro_credits) {
            credits = s.micro_credits;
            pen.right = static_cast<std::uint16_t>(
                std::max<int>(0, end - static_cast<int>(td_width(credits_short_text(s.micro_credits))) - 2));
          }
          pen.put(text, role);
        }
        break;
      }
      case TdK::Aside: {
        const TreeAside& a = t.asides[r.a];
        pen.put("\u2503   ", TdCK::Rule);
        pen.put(last_message ? "    " : "\u2502   ", TdCK::Rule);
        pen.put("\u2570\u2504 ", TdCK::Rule);
        pen.put(fmt::format("aside {}: ", a.n), TdCK::TextBold);
        if (a.micro_credits) {
          credits = a.micro_credits;
          pen.right = static_cast<std::uint16_t>(
              std::max<int>(0, end - static_cast<int>(td_width(credits_short_text(a.micro_credits))) - 2));
        }
        pen.put(first_nonblank_line(a.question) + (a.kept ? " (kept)" : ""), TdCK::Text);
        break;
      }
      default: break;
    }
  } else if (r.kind == TdK::Rules) {
    pen.x = x > 0 ? static_cast<std::uint16_t>(x - 1) : 0;
    pen.put("\u2501\u253b\u2501 ", TdCK::Rule);
    pen.put("RULES  ", TdCK::MutedBold);
    pen.put(td_rules_summary(v.project), TdCK::Text);
  } else if (r.kind == TdK::Memory) {
    pen.put("\u2503  ", TdCK::Rule);
    pen.put("MEMORY ", TdCK::MutedBold);
    pen.put(v.project.memory_on ? fmt::format("{} confirmed \u00b7 {} new \u00b7 {} waiting for you", v.project.memories_confirmed,
                                              v.project.memories_new, v.project.memories_waiting)
                                : "memory is off: tovrin code --memory keeps memories",
            TdCK::Text);
  } else if (r.kind == TdK::View) {
    pen.x = static_cast<std::uint16_t>(x + 3);
    pen.put("VIEW   ", TdCK::MutedBold);
    if (r.a < v.views.size()) {
      pen.put(outside_line(v.views[r.a].name), TdCK::Text);
      pen.put(fmt::format(" \u00b7 the plugin {}'s", outside_line(v.views[r.a].plugin)), TdCK::Muted);
    }
  } else {
    pen.x = x > 0 ? static_cast<std::uint16_t>(x - 1) : 0;
    pen.put("\u2571\u2538\u2572 ", TdCK::Rule);
    pen.put("CODE   ", TdCK::MutedBold);
    pen.put(td_code_summary(v.project), TdCK::Text);
  }
  if (credits && (always || *credits != 0)) {
    const std::string text = credits_short_text(*credits);
    const int start = std::max<int>(0, end - static_cast<int>(td_width(text)));
    pen.right = end;
    pen.x = static_cast<std::uint16_t>(start);
    pen.put(text, TdCK::Amber);
  }
}

void tree_list_draw(const TreeView& v, Buffer& buf, const Theme& theme, std::uint16_t x, std::uint16_t y, std::uint16_t width,
             std::uint16_t height) {
  const auto rows = tree_view_rows(v);
  const std::size_t top = tree_view_first_shown(v, rows.size(), height);
  std::uint16_t drawn = 0;
  for (std::size_t i = top; i < rows.size() && drawn < height; ++i, ++drawn)
    td_row(v, buf, theme, rows[i], x, static_cast<std::uint16_t>(y + drawn), width, i == v.selected);
  tree_picture_draw(v, buf, theme, x, y, width, height, drawn);
  if (v.project.tasks.empty() && top == 0 && height > drawn + 1)
    draw_text_clipped(buf, static_cast<std::uint16_t>(x + 4), static_cast<std::uint16_t>(y + drawn + 1),
                      "no tasks here yet: tovrin code starts the first", theme_colour(theme, TdCK::Muted));
}

std::vector<PaneLine> td_pane(const TreeView& v, std::size_t width) {
  std::vector<PaneLine> lines;
  if (v.reading) {
    lines.push_back({{{"\u2190 ", TdCK::Muted}, {v.reading->title, TdCK::TextBold}}, false});
    lines.push_back({{{fmt::format("As step {} read it. \u2190 or Esc goes back to the parts.", v.reading->step), TdCK::Muted}}, false});
    lines.emplace_back();
    std::size_t start = 0;
    const std::string& text = v.reading->text;
    for (;;) {
      std::size_t end = text.find('\n', start);
      std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      for (SpanLine& l : wrap_text({{piece, TdCK::Text}}, width, width, 0)) lines.push_back({std::move(l), false});
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }
  const TreeRow r = tree_view_chosen_row(v);
  if (r.kind > TdK::Aside) {
    if (r.kind == TdK::Rules) return rules_pane_lines(v.project, width);
    if (r.kind == TdK::Memory) return memory_pane_lines(v.project, width);
    if (r.kind == TdK::Code) return code_pane_lines(v.project, width);
    return {};  // a view draws its own pane
  }
  const TaskTree& t = v.project.tasks[r.task];
  switch (r.kind) {
    case TdK::Task: {
      const auto [face, role] = tree_task_face(v, r.task);
      return task_story_lines(t, width, face, role);
    }
    case TdK::Message: return message_pane_lines(t, r.a, width);
    case TdK::Step: {
      const std::vector<TreePart>* previous =
          r.a > 0 && t.steps[r.a - 1].context ? &t.steps[r.a - 1].context->parts : nullptr;
      return step_pane_lines(t.steps[r.a], previous, width, v.detail_focus, v.part_selected,
                             td_step_running(v, r.task, r.a), !t.switches.empty());
    }
    case TdK::Helper: {
      const auto [face, role] = tree_helper_face(v, r.task, r.a);
      return helper_pane_lines(t.helpers[r.a], width, face, role);
    }
    case TdK::HelperStep: {
      const TreeHelper& h = t.helpers[r.a];
      std::vector<PaneLine> out;
      out.push_back({{{fmt::format("helper {}: ", h.number), TdCK::MutedBold}, {first_nonblank_line(h.job), TdCK::Muted}}, false});
      const std::vector<TreePart>* previous =
          r.b > 0 && h.steps[r.b - 1].context ? &h.steps[r.b - 1].context->parts : nullptr;
      auto more = step_pane_lines(h.steps[r.b], previous, width, v.detail_focus, v.part_selected,
                                  tree_view_live_task(v) == r.task && v.turn_running && !h.end && r.b + 1 == h.steps.size(),
                                  false);
      out.insert(out.end(), more.begin(), more.end());
      return out;
    }
    case TdK::Aside: return aside_pane_lines(t.asides[r.a], width);
    default: return {};
  }
}

void td_pane_draw(const TreeView& v, Buffer& buf, const Theme& theme, std::uint16_t X, std::uint16_t R, std::uint16_t T,
                  std::uint16_t B) {
  const std::size_t width = R > X ? R - X : 0;
  if (const std::optional<std::size_t> i = tree_view_chosen_view(v); i && !v.reading) {
    if (!v.view_pane) return;
    const agent::plugins::ViewResult* shown =
        *i < v.view_outputs.size() && v.view_outputs[*i] ? &*v.view_outputs[*i] : nullptr;
    v.view_pane(buf, Rect{X, T, static_cast<std::uint16_t>(width), B}, v.views[*i], shown, v.view_refresh.asking == *i,
                v.detail_top, theme);
    return;
  }
  const std::vector<PaneLine> lines = td_pane(v, width);
  const std::size_t n = lines.size();
  const std::size_t S = n <= B ? B : (B > 0 ? B - 1 : 0);
  std::size_t t = n == 0 ? 0 : std::min(v.detail_top, n - 1);
  if (v.detail_focus)
    for (std::size_t k = 0; k < n; ++k)
      if (lines[k].marked) {
        if (k < t) t = k;
        else if (S > 0 && k >= t + S) t = k - S + 1;
        break;
      }
  for (std::size_t i = 0; i < S && t + i < n; ++i) {
    const PaneLine& line = lines[t + i];
    const auto y = static_cast<std::uint16_t>(T + i);
    if (line.marked) fill_input_span(buf, y, X > 0 ? static_cast<std::uint16_t>(X - 1) : 0, R, theme);
    std::uint16_t x = X;
    for (const StyledSpan& span : line.spans) x = draw_text_truncated(buf, x, y, span.text, td_style(theme, span.kind, false).patch(line.marked ? Style{std::nullopt, td_bar_colour(theme), {}, 0, 0} : Style{}), R);
  }
  if (t + S < n && B > 0) {
    const std::string note = fmt::format(" {} more lines below ", n - t - S);
    const int start = std::max<int>(0, R - static_cast<int>(td_width(note)));
    draw_text_clipped(buf, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(T + B - 1), note,
                      theme_colour(theme, TdCK::Muted));
  }
}

std::string td_key_help(const TreeView& v) {
  if (v.reading) return "\u2191\u2193 scroll \u00b7 PgUp PgDn a page \u00b7 \u2190 back to the parts \u00b7 q back";
  const bool on_view = tree_view_chosen_view(v).has_value();
  if (v.detail_focus && on_view)
    return "\u2191\u2193 scroll \u00b7 its keys run the plugin's commands \u00b7 tab tree \u00b7 q back";
  if (on_view)
    return "\u2191\u2193 choose \u00b7 tab the view \u00b7 its keys run the plugin's commands \u00b7 e rules \u00b7 q back";
  if (v.detail_focus)
    return "\u2191\u2193 choose a part \u00b7 \u2192 read it \u00b7 w the whole step \u00b7 x drop it from the next step \u00b7 tab tree \u00b7 q back";
  return "\u2191\u2193 choose \u00b7 \u2192\u2190 open \u00b7 tab story \u00b7 r go back \u00b7 e rules \u00b7 ? keys \u00b7 q back";
}

const std::vector<std::pair<std::string, std::string>>& tree_key_help_rows() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"\u2191 \u2193  j k", "choose a part of the tree, or a part of what a step read"},
      {"\u2192 \u2190  l h", "open and close a task or a message"},
      {"Enter", "open it, or read its story"},
      {"Tab", "between the tree and the story"},
      {"r", "go back to before this message, or to its earlier attempt with its files"},
      {"t", "another attempt at this message, the one before kept"},
      {"s", "summarise the conversation up to this step; the tree keeps every step"},
      {"w", "read the chosen step whole, every part as the model read it"},
      {"x", "drop the chosen result from what the next step reads"},
      {"e", "edit the project's rules, TOVRIN.md, which every step reads"},
      {"mouse", "click to choose, click again to open; the wheel scrolls"},
      {"PgUp PgDn  g G", "a page, the top, the foot"},
      {"q  Esc", "back"},
  };
  return rows;
}

}  // namespace

std::pair<std::string, TdCK> tree_task_face(const TreeView& v, std::size_t task) {
  const TaskTree& t = v.project.tasks[task];
  const bool live = tree_view_live_task(v) == task;
  if (live && v.turn_running) return {"(o_o)", TdCK::Bright};
  if (!t.outcome) {
    if (live) return {"(-_-)", TdCK::Muted};
    if (!t.steps.empty() && t.steps.back().error) return {"(x_x)", TdCK::Alert};
    return {"(-_-)", TdCK::Muted};
  }
  if (*t.outcome == "done") return {"(^_^)", TdCK::TextBold};
  if (*t.outcome == "error" || *t.outcome == "refused") return {"(x_x)", TdCK::Alert};
  return {"(-_-)", TdCK::Muted};
}

std::pair<std::string, TdCK> tree_helper_face(const TreeView& v, std::size_t task, std::size_t helper) {
  const TreeHelper& h = v.project.tasks[task].helpers[helper];
  if (h.end) {
    if (*h.end == "done") return {"(^_^)", TdCK::TextBold};
    if (*h.end == "failed") return {"(x_x)", TdCK::Alert};
    return {"(-_-)", TdCK::Muted};
  }
  if (tree_view_live_task(v) == task && v.turn_running) return {"(o_o)", TdCK::Bright};
  if (!h.trouble.empty()) return {"(x_x)", TdCK::Alert};
  return {"(-_-)", TdCK::Muted};
}

std::string tree_helper_prefix(const TreeView& v, std::size_t task, std::size_t helper, bool step_row) {
  const TaskTree& t = v.project.tasks[task];
  const TreeHelper& h = t.helpers[helper];
  std::optional<std::size_t> from;
  for (std::size_t i = 0; i < t.steps.size(); ++i)
    if (t.steps[i].n == h.from_step) {
      from = i;
      break;
    }
  bool last_helper = true;
  for (std::size_t i = helper + 1; i < t.helpers.size(); ++i)
    if (t.helpers[i].from_step == h.from_step) last_helper = false;
  std::string out;
  if (!from) {
    out = "       ";
  } else {
    out += t.steps[*from].message + 1 == t.messages.size() || t.messages.empty() ? "    " : "\u2502   ";
    out += td_last_of_message(t, *from) ? "   " : "\u2502  ";
  }
  if (step_row) out += last_helper ? "   " : "\u250a  ";
  else out += last_helper ? "\u2514\u2504 " : "\u251c\u2504 ";
  return out;
}

void tree_view_draw(TreeView& v, Buffer& buf, const Theme& theme) {
  const Rect area = buf.area();
  const std::uint16_t W = area.width, H = area.height;
  buf.set_style(area, theme_colour(theme, TdCK::Text));
  for (std::uint16_t y = 0; y < H; ++y)
    for (std::uint16_t x = 0; x < W; ++x)
      if (Cell* c = buf.at(x, y)) c->symbol = " ";
  if (W < 20 || H < 8) {
    draw_text_clipped(buf, 0, 0, "the tree needs a larger window", theme_colour(theme, TdCK::Muted));
    return;
  }
  const std::uint16_t m = screen_margin(W);
  std::uint16_t x = draw_text_clipped(buf, static_cast<std::uint16_t>(m - 1), 0, "t\u25cevrin", theme_colour(theme, TdCK::TextBold));
  x = draw_text_clipped(buf, x, 0, " \u00b7 the tree \u00b7 ", theme_colour(theme, TdCK::Muted));
  draw_text_truncated(buf, x, 0, v.project.folder_name, theme_colour(theme, TdCK::Text), static_cast<std::uint16_t>(W / 2));
  const std::size_t tasks = v.project.tasks.size();
  std::uint64_t spent = 0;
  for (const TaskTree& t : v.project.tasks) spent += t.micro_credits;
  const std::string count = count_words(tasks, "task", "tasks") + " \u00b7 ";
  const std::string credits = credits_short_text(spent) + " credits";
  const int start = std::max<int>(0, W - m - static_cast<int>(td_width(count) + td_width(credits)));
  x = draw_text_clipped(buf, static_cast<std::uint16_t>(start), 0, count, theme_colour(theme, TdCK::Muted));
  draw_text_clipped(buf, x, 0, credits, theme_colour(theme, TdCK::Amber));
  draw_rule_line(buf, 1, theme);
  std::uint16_t T = 2;
  if (v.waiting_for_yes) {
    fill_input_span(buf, 2, 0, W, theme);
    draw_text_clipped(buf, m, 2, "tovrin code is waiting for your yes: q goes back to answer it",
                      td_style(theme, TdCK::TextBold, false).patch(Style{std::nullopt, td_bar_colour(theme), {}, 0, 0}));
    T = 3;
  }
  const std::uint16_t F = static_cast<std::uint16_t>(H - 2);
  const std::uint16_t B = F > T ? static_cast<std::uint16_t>(F - T) : 0;
  const std::uint16_t L = W < 100 ? W : std::max<std::uint16_t>(40, static_cast<std::uint16_t>(W * 45 / 100));
  v.screen_width = W;
  v.screen_height = H;
  v.list_width = L;
  v.list_y = T;
  v.list_height = B;
  v.wide = W >= 100;
  const std::uint16_t R = static_cast<std::uint16_t>(W - m);
  if (v.wide) {
    tree_list_draw(v, buf, theme, m, T, L, B);
    for (std::uint16_t y = T; y < F; ++y) draw_text_clipped(buf, L, y, "\u2502", theme_colour(theme, TdCK::Rule));
    td_pane_draw(v, buf, theme, static_cast<std::uint16_t>(L + 2), R, T, B);
  } else if (!v.detail_focus && !v.reading) {
    tree_list_draw(v, buf, theme, m, T, L, B);
  } else {
    td_pane_draw(v, buf, theme, m, R, T, B);
  }
  draw_rule_line(buf, F, theme);
  draw_text_truncated(buf, m, static_cast<std::uint16_t>(H - 1), td_key_help(v), theme_colour(theme, TdCK::Muted),
                      static_cast<std::uint16_t>(W - m));
  if (v.notice) draw_corner_badge(buf, *v.notice, theme);
  if (v.help_shown) keys_help_draw(buf, tree_key_help_rows(), theme);
}

}  // namespace tovrin::tui
