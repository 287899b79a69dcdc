// The agents screen's keys, the worker's answers and the drawing of each mode.
#include "cli/tui/agents/agents_screen.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {
namespace {

struct BuiltInAgent {
  std::string_view name, description;
};
constexpr std::array<BuiltInAgent, 3> kBuiltInAgents{{
    {"helper",
     "looks through the project for one job and reports back; the model starts it, or you with /helper JOB"},
    {"second look", "reads a turn's last steps and flags what might be missed (/second-look)"},
    {"review", "a look-only helper for each of your checks in .agents/checks/ (/review)"},
}};

bool agents_plain_char(const KeyEvent& key) {
  return key.code == KeyCode::Char && (key.mods & (kModCtrl | kModAlt)) == 0;
}
bool agents_key_is(const KeyEvent& key, char32_t ch) { return agents_plain_char(key) && key.ch == ch; }

std::string_view agent_may_words(bool changes_files, bool runs_commands) {
  return agent::kind_rights_words(agent::KindRights{changes_files, runs_commands});
}
using agent::sprout::agent_name_valid;

bool agents_of_plugin(const AgentEntry& a) { return a.origin.starts_with("the plugin"); }

// The person's own agents (the project's and theirs): a plugin's come with the plugin.
std::size_t agents_own_count(const std::vector<AgentEntry>& agents) {
  return static_cast<std::size_t>(std::count_if(agents.begin(), agents.end(),
                                                [](const AgentEntry& a) { return !agents_of_plugin(a); }));
}

std::uint32_t agents_last_row(const std::vector<AgentEntry>& agents) {
  return static_cast<std::uint32_t>(agents.size() + kBuiltInAgents.size() - 1);
}

const AgentEntry* agents_chosen(const AgentsScreenState& s, const std::vector<AgentEntry>& agents) {
  return s.selected < agents.size() ? &agents[s.selected] : nullptr;
}

void agents_status(AgentsScreenState& s, std::string text, bool trouble = false) {
  s.status = std::move(text);
  s.status_trouble = trouble;
}

// Appends a typed character, as UTF-8, while the text holds at most 299.
void agents_type(AgentForm& d, char32_t ch, bool name_only) {
  if (name_only && !(ch < 0x80 && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_'))) return;
  std::size_t count = 0;
  for (const char c : d.input) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (count >= 300) return;
  append_utf8(d.input, ch);
}

void agents_backspace(std::string& text) {
  if (text.empty()) return;
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.erase(at);
}

AgentsOutcome agents_form_key(AgentsScreenState& s, agents_mode::Form& form, const KeyEvent& key,
                              const std::vector<AgentEntry>& agents) {
  AgentForm& d = form.draft;
  d.note.reset();
  if (key.code == KeyCode::Esc) {
    switch (d.step) {
      case 0: s.mode = agents_mode::List{}; return agents_outcome::Nothing{};
      case 1: d.step = 0; break;
      case 2: d.step = 1, d.input = d.name; break;
      case 3: d.step = 2, d.input = d.description; break;
      case 4: d.step = 3, d.typing_model = false; break;
      default: d.step = 4; break;
    }
    return agents_outcome::Nothing{};
  }
  const bool typing = d.step == 1 || d.step == 2 || (d.step == 4 && d.typing_model);
  if (typing) {
    if (agents_plain_char(key)) {
      agents_type(d, key.ch, d.step == 1);
    } else if (key.code == KeyCode::Backspace) {
      agents_backspace(d.input);
    } else if (key.code == KeyCode::Enter) {
      const std::string typed(trim_white_space(d.input));
      if (d.step == 1) {
        if (!agent_name_valid(typed)) {
          d.note = "a name of letters, digits, - and _, as test-writer";
        } else if (std::any_of(agents.begin(), agents.end(), [&](const AgentEntry& a) { return a.name == typed; })) {
          d.note = fmt::format("there's an agent {} already", typed);
        } else {
          d.name = typed;
          d.input = d.description;
          d.step = 2;
        }
      } else if (d.step == 2) {
        if (typed.empty()) {
          d.note = "a few words on when to use it: the model reads them";
        } else {
          d.description = typed;
          d.input.clear();
          d.step = 3;
        }
      } else {
        if (typed.empty()) d.model.reset();
        else d.model = typed;
        d.typing_model = false;
        d.input.clear();
        d.step = 5;
      }
    }
    return agents_outcome::Nothing{};
  }
  switch (d.step) {
    case 0:
      if (agents_key_is(key, U'y') || agents_key_is(key, U'p')) {
        d.yours = key.ch == U'y';
        d.input = d.name;
        d.step = 1;
      }
      break;
    case 3:
      if (key.code == KeyCode::Enter || agents_key_is(key, U'1')) d.changes_files = false, d.runs_commands = false;
      else if (agents_key_is(key, U'2')) d.changes_files = true, d.runs_commands = false;
      else if (agents_key_is(key, U'3')) d.changes_files = true, d.runs_commands = true;
      else break;
      d.step = 4;
      break;
    case 4:
      if (key.code == KeyCode::Enter || agents_key_is(key, U'1')) {
        d.model.reset();
        d.step = 5;
      } else if (agents_key_is(key, U't')) {
        d.typing_model = true;
        d.input = d.model.value_or("");
      }
      break;
    case 5:
      if (agents_key_is(key, U'd')) {
        AgentSpec spec = agent_spec_from_draft(d, "");
        s.mode = agents_mode::Drafting{std::move(d)};
        return agents_outcome::Draft{std::move(spec)};
      }
      if (agents_key_is(key, U'w')) {
        agents_outcome::Make make{agent_spec_from_draft(d, agent_own_instructions(d.name, d.description)), d.yours};
        s.mode = agents_mode::Making{true};
        return make;
      }
      break;
    default: break;
  }
  return agents_outcome::Nothing{};
}

// The last three parts of a path, joined by "/".
std::string agents_path_tail(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const std::size_t from = parts.size() > 3 ? parts.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + std::string(parts[i]);
  return out;
}

std::uint16_t agents_width(std::string_view text) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(text_display_width(text), 0xffff));
}

Style agents_kind(const Theme& theme, ColourKind kind) { return theme_colour(theme, kind); }

// Wrapped at `width` columns: line feeds end lines, longer ones break between words.
std::vector<std::string> agents_wrapped(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) {
      out.emplace_back();
    } else {
      for (const SpanLine& l : wrap_text(SpanLine{StyledSpan{std::string(line), ColourKind::Text}}, width, width, 0)) {
        std::string joined;
        for (const StyledSpan& span : l) joined += span.text;
        out.push_back(std::move(joined));
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string agents_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void agents_list_draw(const AgentsScreenState& s, Buffer& buf, const AgentsData& data, const Theme& theme, std::uint16_t m,
                      std::uint16_t right) {
  const std::uint16_t h = buf.area().height;
  (void)draw_text_truncated(buf, m, 3, data.note, agents_kind(theme, data.note_flagged ? ColourKind::TextBold : ColourKind::Muted),
                            right);
  const std::size_t n = data.entries.size();
  int row = 5;
  if (agents_own_count(data.entries) == 0) {
    (void)draw_text_truncated(buf, m, 5, "No agents of your own yet: n makes one. A project's go in .agents/agents/ (or",
                              agents_kind(theme, ColourKind::Muted), right);
    (void)draw_text_truncated(buf, m, 6, ".claude/agents/, as Claude Code keeps them), yours in ~/.tovrin/agents/.",
                              agents_kind(theme, ColourKind::Muted), right);
    row = 8;
  }
  std::size_t widest = 0;
  for (const AgentEntry& a : data.entries) widest = std::max(widest, text_display_width(a.name));
  for (const BuiltInAgent& b : kBuiltInAgents) widest = std::max(widest, text_display_width(b.name));
  const std::uint16_t e = static_cast<std::uint16_t>(m + std::min<std::size_t>(widest, 24) + 4);
  std::string last_group;
  std::vector<std::optional<std::string>> not_used;
  kind_not_used_lines(data.entries, kBuiltInAgents.size(), not_used);
  for (std::size_t i = 0; i < n + kBuiltInAgents.size(); ++i) {
    if (row + 2 >= h - 2) break;
    const bool built_in = i >= n;
    const std::string group = built_in ? "BUILT IN" : agents_upper(data.entries[i].origin);
    if (i == 0 || group != last_group) {
      (void)draw_text_truncated(buf, m, static_cast<std::uint16_t>(row), outside_line(group), agents_kind(theme, ColourKind::MutedBold),
                                right);
      ++row;
    }
    last_group = group;
    const bool chosen = s.selected == i;
    const auto y = static_cast<std::uint16_t>(row);
    (void)draw_text_clipped(buf, m, y, chosen ? "\u203a " : "  ", agents_kind(theme, ColourKind::TextBold));
    const std::string name = built_in ? std::string(kBuiltInAgents[i - n].name) : data.entries[i].name;
    (void)draw_text_truncated(buf, static_cast<std::uint16_t>(m + 2), y, outside_line(name),
                              agents_kind(theme, chosen ? ColourKind::TextBold : ColourKind::Text), e);
    std::string line;
    std::string description;
    if (built_in) {
      line = "looks only \u00b7 this task's model";
      description = kBuiltInAgents[i - n].description;
    } else {
      const AgentEntry& a = data.entries[i];
      line = fmt::format("{} \u00b7 {}", agent_may_words(a.changes_files, a.runs_commands), agents_model_words(a.model));
      if (not_used[i]) line += " \u00b7 " + *not_used[i];
      if (a.max_steps) line += fmt::format(" \u00b7 at most {} steps", *a.max_steps);
      description = a.description;
    }
    (void)draw_text_truncated(buf, e, y, outside_line(line), agents_kind(theme, ColourKind::Text), right);
    (void)draw_text_truncated(buf, e, static_cast<std::uint16_t>(y + 1), outside_line(description),
                              agents_kind(theme, ColourKind::Muted), right);
    row += 2;
  }
  for (const std::string& error : data.errors) {
    if (row + 1 >= h - 2) break;
    (void)draw_text_truncated(buf, m, static_cast<std::uint16_t>(row++), outside_line(error), agents_kind(theme, ColourKind::Alert), right);
  }
  if (std::holds_alternative<agents_mode::Removing>(s.mode) && s.selected < n) {
    const AgentEntry& a = data.entries[s.selected];
    (void)draw_text_truncated(buf, m, static_cast<std::uint16_t>(h - 3),
                              outside_line(fmt::format("Remove {}? Its file {} goes.", a.name, a.path)),
                              agents_kind(theme, ColourKind::TextBold), right);
  }
}

void agents_text_draw(Buffer& buf, const Theme& theme, std::string_view text, std::uint32_t scroll, std::uint16_t top,
                      std::size_t rows, std::uint16_t m, std::uint16_t right) {
  const std::vector<std::string> lines = agents_wrapped(text, static_cast<std::size_t>(right - m));
  for (std::size_t k = 0; k < rows && scroll + k < lines.size(); ++k)
    (void)draw_text_truncated(buf, m, static_cast<std::uint16_t>(top + k), lines[scroll + k],
                              agents_kind(theme, ColourKind::Text), right);
}

struct AgentsQuestion {
  std::string_view label;
  std::string value, prompt;
};

void agent_form_draw(const AgentsScreenState& s, Buffer& buf, const Theme& theme, std::uint16_t left, std::uint16_t bottom,
                     const AgentForm& d, std::optional<std::string_view> status_line) {
  const std::uint16_t right = static_cast<std::uint16_t>(buf.area().width - screen_margin(buf.area().width));
  const std::string model_value = d.model ? *d.model : fmt::format("this task's model ({})", s.task_model);
  const std::array<AgentsQuestion, 6> questions{{
      {"WHERE",
       d.yours ? "yours, in ~/.tovrin/agents/ (for every project)" : "this project's, in .agents/agents/ (shared through git)",
       "p this project's, shared through git \u00b7 y yours, for every project"},
      {"NAME", d.name, "type it: letters, digits, - and _; enter"},
      {"WHEN", d.description, "when should tovrin code hand it a job? The model reads this; enter"},
      {"IT MAY", std::string(agent_may_words(d.changes_files, d.runs_commands)),
       "1 look only \u00b7 2 look and change files \u00b7 3 look, change files and run commands; enter 1"},
      {"MODEL", model_value,
       fmt::format("1 this task's model ({}) \u00b7 t type another, as /model names it; enter 1", s.task_model)},
      {"WORDS", "",
       "d drafted by this task's model from your words (one step) \u00b7 w write them yourself, in your editor"},
  }};
  const std::uint16_t value_x = static_cast<std::uint16_t>(left + 10);
  const bool typing = d.step == 1 || d.step == 2 || (d.step == 4 && d.typing_model);
  if (typing) {
    int row = 3;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      if (row >= bottom) break;
      const auto y = static_cast<std::uint16_t>(row);
      (void)draw_text_clipped(buf, left, y, questions[q].label, agents_kind(theme, ColourKind::MutedBold));
      if (q < d.step) {
        (void)draw_text_truncated(buf, value_x, y, questions[q].value, agents_kind(theme, ColourKind::Text), right);
      } else if (q == d.step) {
        (void)draw_text_truncated(buf, value_x, y, d.input + "\u258f", agents_kind(theme, ColourKind::TextBold), right);
        if (row + 1 < bottom)
          (void)draw_text_truncated(buf, value_x, static_cast<std::uint16_t>(y + 1), questions[q].prompt,
                                    agents_kind(theme, ColourKind::Muted), right);
        ++row;
      }
      row += 2;
    }
  } else {
    const int fit = (bottom - 2) / 2;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      if ((q == 4 && fit <= 4) || (q == 5 && fit <= 5)) continue;
      const auto y = static_cast<std::uint16_t>(3 + 2 * q);
      if (y >= bottom) break;
      (void)draw_text_clipped(buf, left, y, questions[q].label, agents_kind(theme, ColourKind::MutedBold));
      if (q < d.step)
        (void)draw_text_truncated(buf, value_x, y, questions[q].value, agents_kind(theme, ColourKind::Text), right);
      else if (q == d.step)
        (void)draw_text_truncated(buf, value_x, y, questions[q].prompt, agents_kind(theme, ColourKind::TextBold), right);
    }
  }
  const auto below = static_cast<std::uint16_t>(bottom - 1);
  if (d.note) (void)draw_text_truncated(buf, left, below, *d.note, agents_kind(theme, ColourKind::Alert), right);
  else if (status_line) (void)draw_text_truncated(buf, left, below, *status_line, agents_kind(theme, ColourKind::Muted), right);
}

}  // namespace

AgentSpec agent_spec_from_draft(const AgentForm& d, std::string instructions) {
  return AgentSpec{d.name, d.description, std::move(instructions), d.model, d.changes_files, d.runs_commands};
}

std::string agent_own_instructions(std::string_view name, std::string_view description) {
  while (description.ends_with('.')) description.remove_suffix(1);
  return fmt::format(
      "You are {}, a helper for this project. {}.\n\nWork through the job step by step. When you're done, report what "
      "you found or changed, each place as path:line, and what you couldn't do.",
      name, description);
}

AgentsScreenState agents_screen_new(std::string task_model, bool new_agent) {
  AgentsScreenState s;
  s.task_model = std::move(task_model);
  if (new_agent) s.mode = agents_mode::Form{};
  return s;
}

AgentsOutcome agents_screen_key(AgentsScreenState& s, const KeyEvent& key, const std::vector<AgentEntry>& agents) {
  if (key.kind == KeyKind::Release) return agents_outcome::Nothing{};
  const AgentEntry* own = agents_chosen(s, agents);
  if (std::holds_alternative<agents_mode::List>(s.mode)) {
    s.status.reset();
    s.status_trouble = false;
    if (key.code == KeyCode::Enter) s.mode = agents_mode::Reading{};
    else if (key.code == KeyCode::Up || agents_key_is(key, U'k')) s.selected = s.selected > 0 ? s.selected - 1 : 0;
    else if (key.code == KeyCode::Down || agents_key_is(key, U'j')) s.selected = std::min(s.selected + 1, agents_last_row(agents));
    else if (agents_key_is(key, U'n')) s.mode = agents_mode::Form{};
    else if (agents_key_is(key, U'e')) {
      if (own && !agents_of_plugin(*own)) return agents_outcome::EditFile{own->path};
      if (own) agents_status(s, fmt::format("{} is its plugin's: it changes with the plugin", own->name));
      else agents_status(s, "tovrin code's own agents have no file to edit");
    } else if (agents_key_is(key, U'd')) {
      if (own && !agents_of_plugin(*own)) s.mode = agents_mode::Removing{};
      else if (own) agents_status(s, fmt::format("{} is its plugin's: it goes with the plugin", own->name));
      else agents_status(s, "tovrin code's own agents can't be removed");
    } else if (agents_key_is(key, U'q') || key.code == KeyCode::Esc) {
      return agents_outcome::Back{};
    }
    return agents_outcome::Nothing{};
  }
  if (auto* reading = std::get_if<agents_mode::Reading>(&s.mode)) {
    if (key.code == KeyCode::Up || agents_key_is(key, U'k')) reading->scroll = reading->scroll > 0 ? reading->scroll - 1 : 0;
    else if (key.code == KeyCode::Down || agents_key_is(key, U'j')) ++reading->scroll;
    else if (agents_key_is(key, U'e')) {
      if (own && !agents_of_plugin(*own)) {
        s.mode = agents_mode::List{};
        return agents_outcome::EditFile{own->path};
      }
    } else if (key.code == KeyCode::Enter || key.code == KeyCode::Esc || agents_key_is(key, U'q')) {
      s.mode = agents_mode::List{};
    }
    return agents_outcome::Nothing{};
  }
  if (std::holds_alternative<agents_mode::Removing>(s.mode)) {
    s.mode = agents_mode::List{};
    if (agents_key_is(key, U'y')) {
      if (own && !agents_of_plugin(*own)) return agents_outcome::Remove{own->path};
      return agents_outcome::Nothing{};
    }
    agents_status(s, "nothing removed");
    return agents_outcome::Nothing{};
  }
  if (auto* form = std::get_if<agents_mode::Form>(&s.mode)) return agents_form_key(s, *form, key, agents);
  if (auto* drafting = std::get_if<agents_mode::Drafting>(&s.mode)) {
    if (key.code == KeyCode::Esc) {
      AgentForm d = std::move(drafting->draft);
      d.note = "the draft was set aside";
      s.mode = agents_mode::Form{std::move(d)};
      ++s.drafts_set_aside;
    }
    return agents_outcome::Nothing{};
  }
  if (auto* drafted = std::get_if<agents_mode::Drafted>(&s.mode)) {
    if (key.code == KeyCode::Enter || agents_key_is(key, U'y') || agents_key_is(key, U'e')) {
      agents_outcome::Make make{agent_spec_from_draft(drafted->draft, drafted->text), drafted->draft.yours};
      s.mode = agents_mode::Making{agents_key_is(key, U'e')};
      return make;
    }
    if (agents_key_is(key, U'n') || key.code == KeyCode::Esc) {
      AgentForm d = std::move(drafted->draft);
      d.step = 5;
      s.mode = agents_mode::Form{std::move(d)};
    } else if (key.code == KeyCode::Up || agents_key_is(key, U'k')) {
      drafted->scroll = drafted->scroll > 0 ? drafted->scroll - 1 : 0;
    } else if (key.code == KeyCode::Down || agents_key_is(key, U'j')) {
      ++drafted->scroll;
    }
    return agents_outcome::Nothing{};
  }
  return agents_outcome::Nothing{};
}

std::optional<std::string> agents_editor_message(AgentsScreenState& s, const AgentEditorMessage& message,
                                                 const std::vector<AgentEntry>& agents) {
  if (message.kind == 0) {
    const auto* making = std::get_if<agents_mode::Making>(&s.mode);
    const bool then_edit = making && making->then_edit;
    s.mode = agents_mode::List{};
    if (message.failed) {
      agents_status(s, message.text, true);
      return std::nullopt;
    }
    for (std::size_t i = 0; i < agents.size(); ++i)
      if (agents[i].path == message.text) s.selected = static_cast<std::uint32_t>(i);
    agents_status(s, fmt::format("made {}", agents_path_tail(message.text)));
    if (then_edit) return message.text;
    return std::nullopt;
  }
  if (message.kind == 1) {
    if (s.drafts_set_aside > 0) {
      --s.drafts_set_aside;
      return std::nullopt;
    }
    auto* drafting = std::get_if<agents_mode::Drafting>(&s.mode);
    if (!drafting) return std::nullopt;
    AgentForm d = std::move(drafting->draft);
    if (message.failed) {
      d.note = message.text;
      s.mode = agents_mode::Form{std::move(d)};
    } else {
      s.mode = agents_mode::Drafted{std::move(d), message.text, 0};
    }
    return std::nullopt;
  }
  agents_status(s, message.text, message.failed);
  if (!message.failed) s.selected = std::min(s.selected, agents_last_row(agents));
  return std::nullopt;
}

std::string agents_reading_text(const AgentsScreenState& s, const std::vector<AgentEntry>& agents,
                                const std::function<AgentFileRead(const std::string&)>& read) {
  if (const AgentEntry* own = agents_chosen(s, agents)) {
    const AgentFileRead got = read(own->path);
    if (!got.read) return fmt::format("{} couldn't be read: {}", own->path, got.text);
    return fmt::format("{}\n\n{}", own->path, got.text);
  }
  const std::size_t b = s.selected - agents.size();
  if (b < kBuiltInAgents.size())
    return fmt::format("{}: tovrin code's own, with no file.\n\n{}", kBuiltInAgents[b].name, kBuiltInAgents[b].description);
  return {};
}

void agents_screen_draw(const AgentsScreenState& s, Buffer& buf, const AgentsData& data, const Theme& theme,
                        std::string_view reading) {
  paint_screen(buf, theme);
  const std::uint16_t w = buf.area().width, h = buf.area().height;
  if (w < 40 || h < 12) {
    (void)draw_text_clipped(buf, 0, 0, "agents need a larger window", agents_kind(theme, ColourKind::Muted));
    return;
  }
  const std::uint16_t m = screen_margin(w);
  const std::uint16_t right = static_cast<std::uint16_t>(w - m);
  const bool making_new = std::holds_alternative<agents_mode::Form>(s.mode) ||
                          std::holds_alternative<agents_mode::Drafting>(s.mode) ||
                          std::holds_alternative<agents_mode::Drafted>(s.mode) ||
                          std::holds_alternative<agents_mode::Making>(s.mode);
  std::uint16_t x = draw_text_clipped(buf, static_cast<std::uint16_t>(m - 1), 0, "t\u25cevrin",
                                      agents_kind(theme, ColourKind::TextBold));
  (void)draw_text_clipped(buf, x, 0, making_new ? " \u00b7 a new agent" : " \u00b7 agents",
                          agents_kind(theme, ColourKind::Muted));
  const std::size_t n = agents_own_count(data.entries);
  const std::string own = n == 0 ? std::string("none of your own yet")
                                 : n == 1 ? std::string("1 of your own")
                                          : fmt::format("{} of your own", n);
  (void)draw_text_clipped(buf, static_cast<std::uint16_t>(right > agents_width(own) ? right - agents_width(own) : 0), 0, own,
                          agents_kind(theme, ColourKind::Muted));
  (void)draw_rule_line(buf, 1, theme);
  std::string_view keys;
  if (std::holds_alternative<agents_mode::List>(s.mode) || std::holds_alternative<agents_mode::Removing>(s.mode)) {
    agents_list_draw(s, buf, data, theme, m, right);
    keys = std::holds_alternative<agents_mode::List>(s.mode)
               ? "\u2191\u2193 choose \u00b7 enter read it \u00b7 n new \u00b7 e edit \u00b7 d remove \u00b7 q back"
               : "y remove it \u00b7 n keep it";
  } else if (const auto* r = std::get_if<agents_mode::Reading>(&s.mode)) {
    agents_text_draw(buf, theme, outside_text(reading), r->scroll, 3, static_cast<std::size_t>(h - 5), m, right);
    keys = "\u2191\u2193 scroll \u00b7 e edit \u00b7 esc back";
  } else if (const auto* f = std::get_if<agents_mode::Form>(&s.mode)) {
    agent_form_draw(s, buf, theme, m, static_cast<std::uint16_t>(h - 2), f->draft, std::nullopt);
    keys = "esc back a question";
  } else if (const auto* dr = std::get_if<agents_mode::Drafting>(&s.mode)) {
    agent_form_draw(s, buf, theme, m, static_cast<std::uint16_t>(h - 2), dr->draft,
                    "this task's model is drafting its instructions\u2026");
    keys = "esc set the draft aside";
  } else if (const auto* d = std::get_if<agents_mode::Drafted>(&s.mode)) {
    (void)draw_text_truncated(
        buf, m, 3, d->draft.name + "'s instructions, as this task's model drafted them: yours to keep, change or drop",
        agents_kind(theme, ColourKind::TextBold), right);
    agents_text_draw(buf, theme, outside_text(d->text), d->scroll, 5, static_cast<std::size_t>(h - 7), m, right);
    keys = "y make it \u00b7 e make it, then edit \u00b7 n write them yourself";
  } else {
    (void)draw_text_clipped(buf, m, 3, "making the agent\u2026", agents_kind(theme, ColourKind::Muted));
  }
  (void)draw_rule_line(buf, static_cast<std::uint16_t>(h - 2), theme);
  if (!keys.empty()) (void)draw_text_truncated(buf, m, static_cast<std::uint16_t>(h - 1), keys, agents_kind(theme, ColourKind::Muted), right);
  if (s.status) {
    const std::uint16_t sw = agents_width(*s.status);
    (void)draw_text_truncated(buf, static_cast<std::uint16_t>(right > sw ? right - sw : m), static_cast<std::uint16_t>(h - 1),
                              outside_line(*s.status), agents_kind(theme, s.status_trouble ? ColourKind::Alert : ColourKind::TextBold),
                              right);
  }
}

std::string agents_model_words(const std::optional<std::string>& model) {
  if (agent::kind_model_inherits(model)) return "this task's model";
  return fmt::format("its own model: {}, where reachable", trim_white_space(*model));
}

}  // namespace tovrin::tui

namespace tovrin::tui {

std::optional<std::string> kind_not_used_line(const std::vector<std::string>& notes) {
  if (notes.empty()) return std::nullopt;
  std::string line = "not used here: ";
  for (std::size_t i = 0; i < notes.size(); ++i) line += (i == 0 ? "" : ", ") + notes[i];
  return line;
}

void kind_not_used_lines(const std::vector<AgentEntry>& kinds, std::size_t others,
                         std::vector<std::optional<std::string>>& out) {
  for (const AgentEntry& kind : kinds) out.push_back(kind_not_used_line(kind.notes));
  out.insert(out.end(), others, std::nullopt);
}

}  // namespace tovrin::tui
