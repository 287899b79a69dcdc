// The tree view's rows, folding and choosing, its keys and mouse, the reload
// of the live task and the choice of the newest step.
#include "cli/tui/tree/tree_view.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/prompt/prompt_view.hpp"
#include "cli/tui/tree/step_texts.hpp"

namespace tovrin::tui {
namespace {

using TvK = TreeRowKind;

bool tv_has_children(const TreeView& v, const TreeRow& r) {
  if (r.task >= v.project.tasks.size() && r.kind <= TvK::Aside) return false;
  const TaskTree* t = r.kind <= TvK::Aside ? &v.project.tasks[r.task] : nullptr;
  switch (r.kind) {
    case TvK::Task: return !t->messages.empty();
    case TvK::Message:
      return std::any_of(t->steps.begin(), t->steps.end(), [&](const TreeStep& s) { return s.message == r.a; }) ||
             std::any_of(t->asides.begin(), t->asides.end(), [&](const TreeAside& s) { return s.message == r.a; });
    case TvK::Step:
      return std::any_of(t->helpers.begin(), t->helpers.end(),
                         [&](const TreeHelper& h) { return h.from_step == t->steps[r.a].n; });
    case TvK::Helper: return !t->helpers[r.a].steps.empty();
    default: return false;
  }
}

void tv_move_to(TreeView& v, std::size_t index) {
  const std::size_t n = tree_view_rows(v).size();
  v.selected = n == 0 ? 0 : std::min(index, n - 1);
  v.detail_top = 0;
  v.part_selected = 0;
}

std::optional<TreeRow> tv_parent(const TreeView& v, const TreeRow& r) {
  const TaskTree& t = v.project.tasks[r.task];
  switch (r.kind) {
    case TvK::Message: return TreeRow{TvK::Task, r.task};
    case TvK::Step: return TreeRow{TvK::Message, r.task, t.steps[r.a].message};
    case TvK::Helper:
      for (std::size_t i = 0; i < t.steps.size(); ++i)
        if (t.steps[i].n == t.helpers[r.a].from_step) return TreeRow{TvK::Step, r.task, i};
      return std::nullopt;
    case TvK::HelperStep: return TreeRow{TvK::Helper, r.task, r.a};
    case TvK::Aside: return TreeRow{TvK::Message, r.task, t.asides[r.a].message};
    default: return std::nullopt;
  }
}

void tv_choose(TreeView& v, const TreeRow& row) {
  const auto rows = tree_view_rows(v);
  auto it = std::find(rows.begin(), rows.end(), row);
  if (it != rows.end()) tv_move_to(v, static_cast<std::size_t>(it - rows.begin()));
}

// The task and message of the chosen row, for the requests that act on a turn.
std::optional<std::pair<std::size_t, std::size_t>> tv_turn_row(const TreeView& v) {
  const TreeRow r = tree_view_chosen_row(v);
  if (r.kind == TvK::Message) return std::pair{r.task, r.a};
  if (r.kind == TvK::Step) return std::pair{r.task, v.project.tasks[r.task].steps[r.a].message};
  return std::nullopt;
}

bool tv_on_live(const TreeView& v, std::size_t task) { return v.live && tree_view_live_task(v) == task; }

std::uint32_t tv_place_of(const TaskTree& t, std::size_t m) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i <= m && i < t.messages.size(); ++i)
    if (!t.messages[i].joined && !t.messages[i].earlier_attempt) ++n;
  return n;
}

TreeAction tree_view_go_back(TreeView& v) {
  auto turn = tv_turn_row(v);
  if (!turn) return v.notice = "choose one of your messages to go back to", TreeAction{};
  if (!tv_on_live(v, turn->first))
    return v.notice = "going back works on tovrin code's task, between its turns: /resume opens an older one", TreeAction{};
  if (v.turn_running) return v.notice = "going back waits for this turn to end", TreeAction{};
  const TaskTree& t = v.project.tasks[turn->first];
  const TreeMessage& m = t.messages[turn->second];
  if (m.earlier_attempt && !m.joined) return {TreeActionKind::BackToAttempt, m.attempt};
  if (!m.earlier_attempt && !m.joined) return {TreeActionKind::GoBack, tv_place_of(t, turn->second)};
  v.notice = "that message isn't on the task as it stands";
  return {};
}

std::optional<std::pair<std::size_t, std::size_t>> tree_view_turn_of_row(TreeView& v, std::string_view word) {
  auto turn = tv_turn_row(v);
  if (!turn) return v.notice = fmt::format("choose one of your messages to {}", word), std::nullopt;
  if (!tv_on_live(v, turn->first))
    return v.notice = "that works on tovrin code's task, between its turns: /resume opens an older one", std::nullopt;
  if (v.turn_running) return v.notice = "that waits for this turn to end", std::nullopt;
  return turn;
}

TreeAction tree_view_try_again(TreeView& v) {
  auto turn = tree_view_turn_of_row(v, "try again");
  if (!turn) return {};
  const TaskTree& t = v.project.tasks[turn->first];
  const TreeMessage& m = t.messages[turn->second];
  if (!m.joined && !m.earlier_attempt) return {TreeActionKind::TryAgain, tv_place_of(t, turn->second)};
  v.notice = "that message isn't on the task as it stands: r goes back to its attempt";
  return {};
}

TreeAction tree_view_summarise(TreeView& v) {
  const TreeRow r = tree_view_chosen_row(v);
  if (r.kind != TvK::Step) return v.notice = "choose a step to summarise the conversation up to it", TreeAction{};
  auto turn = tree_view_turn_of_row(v, "summarise");
  if (!turn) return {};
  const TaskTree& t = v.project.tasks[r.task];
  if (t.messages.size() > turn->second && t.messages[turn->second].earlier_attempt)
    return v.notice = "that step is in an earlier attempt, not what the model reads", TreeAction{};
  return {TreeActionKind::SummariseUpTo, t.steps[r.a].n};
}

const TreeStep* tree_view_chosen_step(const TreeView& v) {
  const TreeRow r = tree_view_chosen_row(v);
  if (r.kind == TvK::Step) return &v.project.tasks[r.task].steps[r.a];
  if (r.kind == TvK::HelperStep) return &v.project.tasks[r.task].helpers[r.a].steps[r.b];
  return nullptr;
}

// The texts of the chosen step's parts as the model read them, from the task's
// record file (a helper's records live in its parent's); none for each part
// the records don't hold.
std::vector<std::optional<std::string>> tv_step_texts(const TreeView& v, const TreeStep& s,
                                                      const std::vector<TreePart>& parts) {
  const TreeRow r = tree_view_chosen_row(v);
  const TaskTree& t = v.project.tasks[r.task];
  if (r.kind == TvK::HelperStep) return helper_step_part_texts(t, t.helpers[r.a].number, s.n, parts, v.sealing);
  return step_part_texts(t, s.n, parts, v.sealing);
}

TreeAction tree_view_read_step_whole(TreeView& v) {
  const TreeStep* s = tree_view_chosen_step(v);
  if (!s) return v.notice = "choose a step to read it whole", TreeAction{};
  if (!s->context) return v.notice = "what this step read wasn't written down", TreeAction{};
  const std::vector<std::optional<std::string>> texts = tv_step_texts(v, *s, s->context->parts);
  std::string text;
  for (std::size_t i = 0; i < s->context->parts.size(); ++i) {
    const TreePart& p = s->context->parts[i];
    text += fmt::format("\u2500\u2500 {}{} \u00b7 {} \u00b7 {} tokens\n", p.step ? fmt::format("step {}'s ", *p.step) : "",
                        prompt_part_group(p.kind).shown, p.text, digits_with_commas(p.tokens));
    if (texts[i])
      text += outside_text(expand_tabs(*texts[i]));
    else
      text += p.kind == "tools" ? "(the tools are described the same way every step, so they aren't written down)"
                                : "(not written down)";
    text += "\n\n";
  }
  const TreeRow r = tree_view_chosen_row(v);
  const std::string whose = r.kind == TvK::HelperStep
                                ? fmt::format("helper {}'s ", v.project.tasks[r.task].helpers[r.a].number)
                                : std::string();
  v.reading = PartReading{fmt::format("{}step {}, whole: {} tokens, as the model read it", whose, s->n,
                                      digits_with_commas(s->context->total)),
                          to_valid_utf8(text), s->n};
  v.detail_focus = true;
  v.detail_top = 0;
  return {};
}

TreeAction tree_view_drop_results(TreeView& v) {
  const TreeRow r = tree_view_chosen_row(v);
  if (r.kind == TvK::HelperStep)
    return v.notice = "a helper's results are its own: only tovrin code's can be dropped", TreeAction{};
  if (r.kind != TvK::Step) return {};
  const TaskTree& t = v.project.tasks[r.task];
  const TreeStep& s = t.steps[r.a];
  if (!s.context || v.part_selected >= s.context->parts.size()) return {};
  const TreePart& p = s.context->parts[v.part_selected];
  if (p.kind != "result") return v.notice = std::string(kOnlyResultDropped), TreeAction{};
  if (tv_on_live(v, r.task) && r.a + 1 == t.steps.size()) {
    if (v.turn_running) return v.notice = "dropping waits for this turn to end", TreeAction{};
    if (p.step) return {TreeActionKind::DropResults, *p.step};
    return {};
  }
  v.notice = "dropping works on tovrin code's newest step, between turns";
  return {};
}

TreeAction tree_view_read_part(TreeView& v) {
  const TreeStep* s = tree_view_chosen_step(v);
  if (!s || !s->context || v.part_selected >= s->context->parts.size()) return {};
  const TreePart& p = s->context->parts[v.part_selected];
  const TreeRow r = tree_view_chosen_row(v);
  const TaskTree& t = v.project.tasks[r.task];
  const std::optional<std::uint32_t> helper =
      r.kind == TvK::HelperStep ? std::optional<std::uint32_t>(t.helpers[r.a].number) : std::nullopt;
  const std::optional<std::string> text = step_read_text(t, helper, s->n, p, v.sealing);
  if (!text) {
    v.notice = p.kind == "tools" ? "the tools are described the same way every step, so they aren't written down"
                                 : "that part wasn't written down";
    return {};
  }
  const std::string title = p.step ? fmt::format("step {}'s {}: {}", *p.step, part_kind_words(p.kind), p.text)
                                   : fmt::format("{}: {}", part_kind_words(p.kind), p.text);
  v.reading = PartReading{outside_line(title), outside_text(expand_tabs(*text)), s->n};
  v.detail_top = 0;
  return {};
}

std::size_t tv_chosen_parts(const TreeView& v) {
  const TreeStep* s = tree_view_chosen_step(v);
  return s && s->context ? s->context->parts.size() : 0;
}

void tv_scroll(std::size_t& top, std::size_t by, bool down) { top = down ? top + by : (top > by ? top - by : 0); }

TreeAction tv_reading_key(TreeView& v, const KeyEvent& k) {
  const std::size_t page = v.list_height;
  switch (k.code) {
    case KeyCode::Up: tv_scroll(v.detail_top, 1, false); break;
    case KeyCode::Down: tv_scroll(v.detail_top, 1, true); break;
    case KeyCode::Home: v.detail_top = 0; break;
    case KeyCode::PageUp: tv_scroll(v.detail_top, page, false); break;
    case KeyCode::PageDown: tv_scroll(v.detail_top, page, true); break;
    case KeyCode::Esc:
    case KeyCode::Backspace:
    case KeyCode::Enter:
    case KeyCode::Left:
      v.reading.reset();
      v.detail_top = 0;
      break;
    case KeyCode::Char:
      if (k.mods & kModCtrl) break;
      if (k.ch == 'q') return {TreeActionKind::Close};
      if (k.ch == 'k') tv_scroll(v.detail_top, 1, false);
      if (k.ch == 'j') tv_scroll(v.detail_top, 1, true);
      if (k.ch == 'g') v.detail_top = 0;
      if (k.ch == 'h') v.reading.reset(), v.detail_top = 0;
      break;
    default: break;
  }
  return {};
}

TreeAction tv_list_key(TreeView& v, const KeyEvent& k, char32_t c) {
  const std::size_t rows = tree_view_rows(v).size();
  const std::size_t n = std::max<std::size_t>(1, v.list_height);
  const TreeRow row = tree_view_chosen_row(v);
  if (k.code == KeyCode::Up || c == 'k') tv_move_to(v, v.selected > 0 ? v.selected - 1 : 0);
  else if (k.code == KeyCode::Down || c == 'j') tv_move_to(v, v.selected + 1);
  else if (k.code == KeyCode::Home || c == 'g') tv_move_to(v, 0);
  else if (k.code == KeyCode::End || c == 'G') tv_move_to(v, rows == 0 ? 0 : rows - 1);
  else if (k.code == KeyCode::PageUp) tv_move_to(v, v.selected > n ? v.selected - n : 0);
  else if (k.code == KeyCode::PageDown) tv_move_to(v, v.selected + n);
  else if (k.code == KeyCode::Enter || k.code == KeyCode::Right || c == 'l') {
    if (v.expanded.contains(row)) tv_move_to(v, v.selected + 1);
    else if (!tree_view_toggle(v, row) && k.code == KeyCode::Enter) v.detail_focus = true;
  } else if (k.code == KeyCode::Left || c == 'h') {
    if (v.expanded.contains(row)) tree_view_toggle(v, row);
    else if (row.kind <= TvK::Aside)
      if (auto parent = tv_parent(v, row)) tv_choose(v, *parent);
  } else if (c == 'r') return tree_view_go_back(v);
  else if (c == 't') return tree_view_try_again(v);
  else if (c == 's') return tree_view_summarise(v);
  else if (c == 'w') return tree_view_read_step_whole(v);
  return {};
}

TreeAction tv_pane_key(TreeView& v, const KeyEvent& k, char32_t c) {
  const std::size_t parts = tv_chosen_parts(v);
  if (k.code == KeyCode::Up || c == 'k') {
    if (parts > 0) v.part_selected = v.part_selected > 0 ? v.part_selected - 1 : 0;
    else tv_scroll(v.detail_top, 1, false);
  } else if (k.code == KeyCode::Down || c == 'j') {
    if (parts > 0) v.part_selected = std::min(v.part_selected + 1, parts - 1);
    else tv_scroll(v.detail_top, 1, true);
  } else if (k.code == KeyCode::Home || c == 'g') {
    if (parts > 0) v.part_selected = 0;
    else v.detail_top = 0;
  } else if (k.code == KeyCode::End || c == 'G') {
    if (parts > 0) v.part_selected = parts - 1;
  } else if (k.code == KeyCode::PageUp) tv_scroll(v.detail_top, v.list_height, false);
  else if (k.code == KeyCode::PageDown) tv_scroll(v.detail_top, v.list_height, true);
  else if (k.code == KeyCode::Enter || k.code == KeyCode::Right || c == 'l') {
    if (parts > 0 && v.part_selected < parts) return tree_view_read_part(v);
  } else if (k.code == KeyCode::Left || c == 'h') v.detail_focus = false;
  else if (c == 'r') return tree_view_go_back(v);
  else if (c == 't') return tree_view_try_again(v);
  else if (c == 's') return tree_view_summarise(v);
  else if (c == 'w') return tree_view_read_step_whole(v);
  else if (c == 'x') return tree_view_drop_results(v);
  return {};
}

// A key the chosen view binds: the first of what it showed last for that
// character, typed without Ctrl or Alt.
std::optional<TreeAction> tree_view_view_key(const TreeView& v, const KeyEvent& k) {
  const std::optional<std::size_t> i = tree_view_chosen_view(v);
  if (!i || k.code != KeyCode::Char || (k.mods & (kModCtrl | kModAlt)) != 0) return std::nullopt;
  if (*i >= v.view_outputs.size() || !v.view_outputs[*i]) return std::nullopt;
  for (const agent::plugins::ViewKey& bound : v.view_outputs[*i]->keys)
    if (static_cast<char32_t>(static_cast<unsigned char>(bound.key)) == k.ch)
      return TreeAction{TreeActionKind::RunViewKey, 0, v.views[*i].name, bound.label, bound.command};
  return std::nullopt;
}

std::optional<RecordStamp> tv_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return RecordStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::vector<TreeRow> tree_view_rows(const TreeView& v) {
  std::vector<TreeRow> rows;
  for (std::size_t ti = 0; ti < v.project.tasks.size(); ++ti) {
    const TaskTree& t = v.project.tasks[ti];
    rows.push_back({TvK::Task, ti});
    if (!v.expanded.contains({TvK::Task, ti})) continue;
    for (std::size_t m = 0; m < t.messages.size(); ++m) {
      rows.push_back({TvK::Message, ti, m});
      if (!v.expanded.contains({TvK::Message, ti, m})) continue;
      for (std::size_t s = 0; s < t.steps.size(); ++s) {
        if (t.steps[s].message != m) continue;
        rows.push_back({TvK::Step, ti, s});
        if (!v.expanded.contains({TvK::Step, ti, s})) continue;
        for (std::size_t h = 0; h < t.helpers.size(); ++h) {
          if (t.helpers[h].from_step != t.steps[s].n) continue;
          rows.push_back({TvK::Helper, ti, h});
          if (!v.expanded.contains({TvK::Helper, ti, h})) continue;
          for (std::size_t hs = 0; hs < t.helpers[h].steps.size(); ++hs) rows.push_back({TvK::HelperStep, ti, h, hs});
        }
      }
      for (std::size_t a = 0; a < t.asides.size(); ++a)
        if (t.asides[a].message == m) rows.push_back({TvK::Aside, ti, a});
    }
  }
  rows.push_back({TvK::Rules});
  rows.push_back({TvK::Memory});
  rows.push_back({TvK::Code});
  for (std::size_t i = 0; i < v.views.size(); ++i) rows.push_back({TvK::View, 0, i});
  return rows;
}

bool tree_view_toggle(TreeView& v, const TreeRow& row) {
  if (!tv_has_children(v, row)) return false;
  if (!v.expanded.erase(row)) v.expanded.insert(row);
  return true;
}

void tree_view_choose_row(TreeView& v, std::size_t index) { tv_move_to(v, index); }

std::optional<std::size_t> tree_view_chosen_view(const TreeView& v) {
  const TreeRow r = tree_view_chosen_row(v);
  if (r.kind != TvK::View || r.a >= v.views.size()) return std::nullopt;
  return r.a;
}

std::pair<std::uint16_t, std::uint16_t> tree_view_pane_room(const TreeView& v) {
  const std::uint16_t w = v.screen_width;
  const std::uint16_t m = screen_margin(w);
  const int from = v.wide ? v.list_width + 2 : m;
  const int columns = std::max(0, static_cast<int>(w) - m - from);
  return {static_cast<std::uint16_t>(columns), v.list_height};
}

std::size_t tree_view_first_shown(const TreeView& v, std::size_t rows, std::size_t height) {
  std::size_t top = v.list_top;
  if (v.selected < top) top = v.selected;
  else if (height > 0 && v.selected >= top + height) top = v.selected - height + 1;
  return std::min(top, rows == 0 ? 0 : rows - 1);
}

TreeRow tree_view_chosen_row(const TreeView& v) {
  const auto rows = tree_view_rows(v);
  return v.selected < rows.size() ? rows[v.selected] : TreeRow{TvK::Rules};
}

std::optional<std::size_t> tree_view_live_task(const TreeView& v) {
  if (!v.record_path) return std::nullopt;
  for (std::size_t i = 0; i < v.project.tasks.size(); ++i)
    if (v.project.tasks[i].path == *v.record_path) return i;
  return std::nullopt;
}

void tree_view_select_newest(TreeView& v) {
  std::size_t ti = 0;
  if (auto live = tree_view_live_task(v)) ti = *live;
  else if (v.project.tasks.empty()) return void(v.selected = 0);
  const TaskTree& t = v.project.tasks[ti];
  v.expanded.insert({TvK::Task, ti});
  TreeRow target{TvK::Task, ti};
  if (!t.messages.empty()) {
    const std::size_t m = t.messages.size() - 1;
    v.expanded.insert({TvK::Message, ti, m});
    target = {TvK::Message, ti, m};
    std::optional<std::size_t> step;
    for (std::size_t s = 0; s < t.steps.size(); ++s)
      if (t.steps[s].message == m) step = s;
    if (step) {
      target = {TvK::Step, ti, *step};
      std::optional<std::size_t> helper;
      for (std::size_t h = 0; h < t.helpers.size(); ++h)
        if (t.helpers[h].from_step == t.steps[*step].n) helper = h;
      if (helper) {
        v.expanded.insert({TvK::Step, ti, *step});
        target = {TvK::Helper, ti, *helper};
        if (!t.helpers[*helper].steps.empty()) {
          v.expanded.insert({TvK::Helper, ti, *helper});
          target = {TvK::HelperStep, ti, *helper, t.helpers[*helper].steps.size() - 1};
        }
      }
    }
  }
  const auto rows = tree_view_rows(v);
  if (auto it = std::find(rows.begin(), rows.end(), target); it != rows.end())
    v.selected = static_cast<std::size_t>(it - rows.begin());
}

bool tree_view_reload_if_changed(TreeView& v) {
  if (!v.record_path) return false;
  auto stamp = tv_stamp(*v.record_path);
  if (!stamp) return false;
  if (v.record_seen == stamp) return false;
  v.record_seen = stamp;
  const auto rows = tree_view_rows(v);
  std::optional<TreeRow> chosen;
  if (v.selected < rows.size()) chosen = rows[v.selected];
  const bool found = tree_view_live_task(v).has_value();
  if (!tree_task_reload(v.project, *v.record_path, v.sealing)) return false;
  if (!found) {
    // The task was new to the project and now stands first: every row of a task moves down one.
    std::set<TreeRow> moved;
    for (TreeRow r : v.expanded) {
      if (r.kind <= TvK::Aside) ++r.task;
      moved.insert(r);
    }
    v.expanded = std::move(moved);
    if (chosen && chosen->kind <= TvK::Aside) ++chosen->task;
  }
  if (v.follow) {
    tree_view_select_newest(v);
    return true;
  }
  if (!chosen) return true;
  // Only the choice follows its row: the right pane's scroll and its chosen
  // part stay where the person left them.
  const auto now = tree_view_rows(v);
  if (auto it = std::find(now.begin(), now.end(), *chosen); it != now.end())
    v.selected = static_cast<std::size_t>(it - now.begin());
  return true;
}

bool tree_task_reload(ProjectTree& project, const std::filesystem::path& record_path,
                      const agent::LineSealing* sealing) {
  auto tree = task_tree_of_file(record_path, sealing);
  if (!tree) return false;
  for (TaskTree& task : project.tasks)
    if (task.path == record_path) {
      task = std::move(*tree);
      return true;
    }
  project.tasks.insert(project.tasks.begin(), std::move(*tree));
  return true;
}

TreeView tree_view_new(ProjectTree project, std::optional<std::filesystem::path> record_path,
                       const agent::LineSealing* sealing) {
  TreeView v;
  v.project = std::move(project);
  v.record_path = std::move(record_path);
  v.sealing = sealing;
  tree_view_reload_if_changed(v);
  tree_view_select_newest(v);
  return v;
}

void tree_view_project_refresh(TreeView& v, ProjectTree fresh) {
  fresh.tasks = std::move(v.project.tasks);
  v.project = std::move(fresh);
  const std::size_t rows = tree_view_rows(v).size();
  if (rows > 0 && v.selected >= rows) v.selected = rows - 1;
}

TreeAction tree_view_key(TreeView& v, const KeyEvent& k) {
  if (v.help_shown) return v.help_shown = false, TreeAction{};
  v.notice.reset();
  if (v.reading) return tv_reading_key(v, k);
  const bool ctrl = (k.mods & kModCtrl) != 0;
  const char32_t c = k.code == KeyCode::Char && !ctrl && !(k.mods & kModAlt) ? k.ch : 0;
  if (k.code == KeyCode::Tab || k.code == KeyCode::BackTab) return v.detail_focus = !v.detail_focus, TreeAction{};
  if (k.code == KeyCode::Esc || c == 'q') return {TreeActionKind::Close};
  if (ctrl && k.code == KeyCode::Char && (k.ch == 'c' || k.ch == 't')) return {TreeActionKind::Close};
  if (k.code == KeyCode::Char && (k.ch == 'e' || k.ch == 'E')) return {TreeActionKind::EditRules};
  if (c == '?') return v.help_shown = true, TreeAction{};
  if (std::optional<TreeAction> bound = tree_view_view_key(v, k)) return std::move(*bound);
  v.follow = false;
  return v.detail_focus ? tv_pane_key(v, k, c) : tv_list_key(v, k, c);
}

TreeAction tree_view_mouse(TreeView& v, const MouseEvent& m) {
  const bool over_pane = v.wide ? m.column > v.list_width : v.detail_focus;
  if (m.kind == MouseKind::ScrollDown || m.kind == MouseKind::ScrollUp) {
    v.follow = false;
    const bool down = m.kind == MouseKind::ScrollDown;
    if (over_pane) {
      tv_scroll(v.detail_top, 3, down);
    } else {
      const std::size_t rows = tree_view_rows(v).size();
      tv_scroll(v.list_top, 3, down);
      v.list_top = std::min(v.list_top, rows == 0 ? 0 : rows - 1);
    }
    return {};
  }
  if (m.kind != MouseKind::Down || m.button != MouseButton::Left) return {};
  if (v.help_shown) return v.help_shown = false, TreeAction{};
  v.follow = false;
  if (over_pane) return v.detail_focus = true, TreeAction{};
  v.detail_focus = false;
  if (m.row < v.list_y || m.row >= v.list_y + v.list_height) return {};
  const auto rows = tree_view_rows(v);
  const std::size_t index = tree_view_first_shown(v, rows.size(), v.list_height) + (m.row - v.list_y);
  if (index >= rows.size()) return {};
  if (index == v.selected) tree_view_toggle(v, rows[index]);
  else tree_view_choose_row(v, index);
  return {};
}

}  // namespace tovrin::tui
