// The completion menu: its candidates and its keys.
#include "cli/session/completion_menu.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/session/completion_rows.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/input.hpp"
#include "cli/session/pictures.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/slash_table.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::size_t kMenuFilesMax = 50;
constexpr std::size_t kMenuCopyItemsMax = 20;

std::size_t menu_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) (void)decode_utf8_at(text, at);
  return n;
}

bool menu_has_blank(std::string_view text) { return white_space_find(text) != std::string_view::npos; }

// Case A: a "/" and the command word typed so far.
std::vector<CompletionRow> menu_commands(std::string_view typed) {
  std::vector<CommandEntry> entries;
  for (const SlashCommand* row : slash_commands_matching(slash_command_table(), typed))
    entries.push_back(CommandEntry{row->name, row->arg_hint, row->help});
  return command_rows(entries);
}

// Case A's MCP rows: the running servers' prompts, then a word for each
// configured server that isn't running (filling it in starts the server).
void menu_mcp_commands(const SessionState& state, std::string_view typed, std::vector<CompletionRow>& out) {
  if (typed.empty()) return;
  const std::string q = completion_lowered(typed);
  for (const worker_events::McpPromptRow& p : state.task_lists.mcp_prompts) {
    if (!mcp_prompt_matches(p, q)) continue;
    CompletionRow item;
    item.name = p.name;
    item.hint = p.hint;
    item.help = p.help;
    item.text = p.has_arguments ? p.name + " " : p.name;
    item.runs_as_is = !p.needs_words;
    out.push_back(std::move(item));
  }
  for (const auto& [server, live] : state.task_lists.mcp_servers) {
    if (live) continue;
    const std::string word = "mcp__" + server + "__";
    if (!completion_lowered(word).starts_with(q)) continue;
    CompletionRow item;
    item.name = "/" + word;
    item.text = item.name;
    item.help = fmt::format("{}'s prompts: starts it, as you, outside the sandbox", server);
    out.push_back(std::move(item));
  }
}

// Case D's MCP rows: the running servers' resources, then a word for each
// configured server that isn't running.
void menu_mcp_mentions(const SessionState& state, std::string_view q, std::string_view typed, std::string_view before,
                       std::string_view after, std::vector<CompletionRow>& out) {
  std::size_t taken = 0;
  for (const worker_events::McpResourceRow& r : state.task_lists.mcp_resources) {
    if (taken >= 50) break;
    const std::string lowered = completion_lowered(std::string_view(r.mention).substr(1));
    if (!(lowered.starts_with(q) || (menu_chars(q) >= 3 && lowered.find(q) != std::string::npos))) continue;
    CompletionRow item;
    item.name = r.mention;
    item.help = r.help;
    item.text = fmt::format("{}{} ", before, r.mention);
    if (!after.empty()) item.cursor = item.text.size();
    item.text += after;
    out.push_back(std::move(item));
    ++taken;
  }
  for (const auto& [server, live] : state.task_lists.mcp_servers) {
    if (live) continue;
    const std::string word = server + ":";
    if (!completion_lowered(word).starts_with(q) || typed == word) continue;
    CompletionRow item;
    item.name = mention_text(server, "");
    item.help = fmt::format("{}'s resources: starts it, as you, outside the sandbox", server);
    item.text = fmt::format("{}{}", before, item.name);
    if (!after.empty()) item.cursor = item.text.size();
    item.text += after;
    out.push_back(std::move(item));
  }
}

// Case B: the argument of a command, by the command's word.
std::vector<CompletionRow> menu_arguments(const SessionState& state, std::string_view word, std::string_view arg) {
  if (menu_has_blank(arg)) return {};
  if (word == "copy") return copy_candidates(state, arg);
  if (word == "model" && !state.models_here.empty()) return model_candidates(arg, state.models_here);
  if (word == "resume" && !state.earlier_tasks.empty()) return resume_rows(arg, state.earlier_tasks);
  if (word == "rewind" && !state.your_messages.empty()) return rewind_rows(arg, state.your_messages);
  std::vector<CompletionRow> out;
  const SlashCommand* row = slash_command_lookup(slash_command_table(), fmt::format("/{}", word));
  if (row == nullptr) return out;
  for (const SlashValue& v : row->values) {
    if (!v.value.starts_with(arg)) continue;
    CompletionRow item;
    item.name = v.value;
    item.help = v.description;
    item.text = fmt::format("/{} {}", word, v.value);
    item.runs_as_is = true;
    out.push_back(std::move(item));
  }
  return out;
}

// Whether a command's name (without its "/") goes on past the typed word:
// it begins with it, exactly, and is longer.
bool command_name_extends(std::string_view name, std::string_view typed) {
  return name.starts_with(typed) && name.size() > typed.size();
}

// The row for a command named inside a message: the text before the word, the
// name, a blank unless what follows begins with white space (a tab or an
// ideographic space as much as a blank), then what follows; the cursor just
// after the name and its blank (none: the end).
CompletionRow mid_text_command_item(const SlashCommand& row, std::string_view before, std::string_view after) {
  CompletionRow item;
  item.name = row.name;
  item.hint = row.arg_hint;
  item.help = row.help;
  item.text = std::string(before) + row.name + (white_space_find(after) == 0 ? "" : " ");
  if (!after.empty()) item.cursor = item.text.size();
  item.text += after;
  return item;
}

// Case C: a command named inside a message, completed where it stands.
std::vector<CompletionRow> menu_mid_text(std::string_view text, std::size_t start, std::size_t cursor) {
  std::vector<CompletionRow> out;
  const std::string_view typed = text.substr(start + 1, cursor - start - 1);
  const std::string_view after = text.substr(cursor);
  for (const SlashCommand& row : slash_command_table())
    if (command_name_extends(std::string_view(row.name).substr(1), typed))
      out.push_back(mid_text_command_item(row, text.substr(0, start), after));
  return out;
}

// Case D: names and files after "@".
std::vector<CompletionRow> menu_mentions(const SessionState& state, std::string_view text, std::size_t start,
                                          std::size_t cursor) {
  const std::string q = completion_lowered(text.substr(start + 1, cursor - start - 1));
  std::vector<CompletionRow> out = agent_mention_rows(text, start, cursor, q, state.session_agents);
  const std::string_view before = text.substr(0, start), after = text.substr(cursor);
  if (!state.project_files) {
    menu_mcp_mentions(state, q, text.substr(start + 1, cursor - start - 1), before, after, out);
    return out;
  }
  const std::shared_ptr<const std::vector<ProjectFile>> files = state.project_files->files();
  // The files are matched and ranked above (a path's last part and, from three
  // characters on, any part of it count too), so every path picked is a row.
  std::vector<std::string> paths;
  for (const ProjectFile* f : mention_files_matching(*files, q)) paths.push_back(f->path);
  for (CompletionRow& item : name_mention_rows(text, start, cursor, {}, paths)) out.push_back(std::move(item));
  menu_mcp_mentions(state, q, text.substr(start + 1, cursor - start - 1), before, after, out);
  return out;
}

std::vector<CompletionRow> menu_candidates(const SessionState& state) {
  const std::string& text = state.typing_text;
  if (text.starts_with('/')) {
    const std::size_t blank = white_space_find(text);
    if (blank == std::string::npos) {
      // The built-in commands, the MCP servers' prompts, then the skills and plugin commands.
      std::vector<CompletionRow> rows = menu_commands(std::string_view(text).substr(1));
      menu_mcp_commands(state, std::string_view(text).substr(1), rows);
      for (CompletionRow& item : extension_commands_matching(state.extensions, std::string_view(text).substr(1)))
        rows.push_back(std::move(item));
      return rows;
    }
    std::size_t arg = blank;
    (void)decode_utf8_at(text, arg);
    return menu_arguments(state, std::string_view(text).substr(1, blank - 1), std::string_view(text).substr(arg));
  }
  const std::size_t cursor = typing_cursor_at(state);
  const std::size_t start = completion_word_start(text, cursor);
  const std::string_view word = std::string_view(text).substr(start, cursor - start);
  if (!text.starts_with('!') && word.starts_with('/') && word.find('/', 1) == std::string_view::npos)
    return menu_mid_text(text, start, cursor);
  if (word.starts_with('@') && word.find('#') == std::string_view::npos) return menu_mentions(state, text, start, cursor);
  return {};
}

std::size_t menu_page(const SessionState& state) { return menu_rows(state.screen_rows); }

// Whether a row is one of the project's files after "@": an agent's row or an
// MCP resource's ("@server:address") names no file to read.
bool menu_row_is_project_file(const SessionState& state, const CompletionRow& item) {
  if (!item.name.starts_with('@') || !state.project_files) return false;
  const std::string_view path = std::string_view(item.name).substr(1);
  const std::shared_ptr<const std::vector<ProjectFile>> files = state.project_files->files();
  return files && std::any_of(files->begin(), files->end(), [&](const ProjectFile& f) { return f.path == path; });
}

// Tab, or Enter on a candidate that doesn't run as it stands.
// A file row naming a picture goes in as the picture itself, not its name.
void menu_fill_in(SessionState& state, const CompletionRow& item) {
  if (menu_row_is_project_file(state, item) && attach_file_at(state, item.name)) return;
  state.typing_text = item.text;
  if (item.cursor && *item.cursor < item.text.size()) typing_cursor_set(state, *item.cursor);
  else state.typing_cursor.reset();
}

}  // namespace

std::size_t completion_word_start(std::string_view text, std::size_t cursor) {
  cursor = std::min(cursor, text.size());
  std::size_t start = 0;
  for (std::size_t at = 0; at < cursor;) {
    if (is_white_space(decode_utf8_at(text, at))) start = at;
  }
  return std::min(start, cursor);
}

std::vector<const ProjectFile*> mention_files_matching(const std::vector<ProjectFile>& files, std::string_view typed) {
  struct Fit {
    std::uint8_t tier;
    const ProjectFile* file;
  };
  const bool anywhere = menu_chars(typed) >= 3;
  std::vector<Fit> fits;
  for (const ProjectFile& f : files) {
    const std::string_view lower = f.lower;
    if (lower.starts_with(typed)) {
      fits.push_back({0, &f});
      continue;
    }
    const std::size_t slash = lower.rfind('/');
    if (slash != std::string_view::npos && lower.substr(slash + 1).starts_with(typed)) fits.push_back({1, &f});
    else if (anywhere && lower.find(typed) != std::string_view::npos) fits.push_back({2, &f});
  }
  const auto before = [](const Fit& a, const Fit& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.file->path.size() != b.file->path.size()) return a.file->path.size() < b.file->path.size();
    return a.file->path < b.file->path;
  };
  const std::size_t kept = std::min(fits.size(), kMenuFilesMax);
  std::partial_sort(fits.begin(), fits.begin() + static_cast<std::ptrdiff_t>(kept), fits.end(), before);
  std::vector<const ProjectFile*> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(fits[i].file);
  return out;
}

std::string copy_item_summary(const Copyable& item) {
  switch (item.kind) {
    case Copyable::Kind::Answer: return fmt::format("answer \u00b7 {}", answer_preview_line(item.text));
    case Copyable::Kind::Output: return fmt::format("output \u00b7 {}", item.command);
    case Copyable::Kind::Code: {
      std::size_t lines = static_cast<std::size_t>(std::count(item.text.begin(), item.text.end(), '\n'));
      if (!item.text.empty() && !item.text.ends_with('\n')) ++lines;
      return fmt::format("code \u00b7 {}{} \u00b7 {}", item.language.empty() ? std::string() : item.language + ", ",
                         lines == 1 ? std::string("1 line") : fmt::format("{} lines", lines),
                         answer_preview_line(item.text));
    }
  }
  return {};
}

std::vector<CompletionRow> copy_candidates(const SessionState& state, std::string_view typed) {
  std::vector<CompletionRow> out;
  const std::vector<const Copyable*> list = copy_list(state);
  for (std::size_t i = 0; i < list.size() && i < kMenuCopyItemsMax; ++i) {
    const std::string number = std::to_string(i + 1);
    const std::string_view kind = list[i]->kind == Copyable::Kind::Answer ? "answer"
                                  : list[i]->kind == Copyable::Kind::Code ? "code"
                                                                          : "output";
    if (!number.starts_with(typed) && !kind.starts_with(typed)) continue;
    CompletionRow item;
    item.name = number;
    item.help = copy_item_summary(*list[i]);
    item.text = "/copy " + number;
    item.runs_as_is = true;
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<CompletionMenu> complete_slash_command(const SessionState& state) {
  if (state.card_shown || state.plan_choice || state.trust_ask || state.menu_closed ||
      state.typing_text.find('\n') != std::string::npos)
    return std::nullopt;
  CompletionMenu menu;
  if (state.tab_completions && state.tab_completions->text == state.typing_text) menu.items = state.tab_completions->items;
  else menu.items = menu_candidates(state);
  if (menu.items.empty()) return std::nullopt;
  menu.selected = std::min(state.menu_selected, menu.items.size() - 1);
  const std::size_t rows = menu_page(state);
  menu.top = menu.selected + 1 > rows ? menu.selected + 1 - rows : 0;
  return menu;
}

bool completion_menu_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms,
                         std::optional<SessionCommand>& result) {
  const bool plain = (key.mods & (kModShift | kModCtrl | kModAlt)) == 0;
  const bool moves = key.code == KeyCode::PageUp || key.code == KeyCode::PageDown || key.code == KeyCode::Esc;
  if (!moves && !(plain && (key.code == KeyCode::Enter || key.code == KeyCode::Tab || key.code == KeyCode::Up ||
                            key.code == KeyCode::Down)))
    return false;
  std::optional<CompletionMenu> menu = complete_slash_command(state);
  if (!menu) return false;
  const std::size_t last = menu->items.size() - 1, page = menu_page(state);
  switch (key.code) {
    case KeyCode::Up: state.menu_selected = menu->selected == 0 ? last : menu->selected - 1; return true;
    case KeyCode::Down: state.menu_selected = menu->selected == last ? 0 : menu->selected + 1; return true;
    case KeyCode::PageUp: state.menu_selected = menu->selected > page ? menu->selected - page : 0; return true;
    case KeyCode::PageDown: state.menu_selected = std::min(last, menu->selected + page); return true;
    case KeyCode::Esc:
      typing_autofill_forget(state);
      state.menu_closed = true;
      return true;
    case KeyCode::Enter: {
      const CompletionRow& item = menu->items[menu->selected];
      if (!item.runs_as_is) break;
      const std::string line(trim_white_space(item.text));
      state.typing_text.clear();
      state.typing_cursor.reset();
      if (!line.starts_with("/connect")) input_history_add(state, line);
      state.just_sent = true;
      result = slash_command_run(state, line, now_ms);
      return true;
    }
    default: break;
  }
  menu_fill_in(state, menu->items[menu->selected]);
  return true;
}

void completion_after_edit(SessionState& state, bool browsed_earlier_inputs, std::optional<std::uint64_t> now_ms) {
  state.menu_selected = 0;
  state.menu_closed = browsed_earlier_inputs;
  if (!now_ms || state.typing_text.find('@') == std::string::npos || state.project_folder.empty()) return;
  if (!state.project_files) state.project_files = std::make_shared<ProjectFileList>();
  state.project_files->refresh_if_due(state.project_folder, *now_ms);
}

void typing_autofill(SessionState& state, std::string text, std::size_t selected) {
  typing_area_set(state, text);
  state.typing_cursor.reset();
  state.autofill_text = std::move(text);
  state.menu_closed = false;
  state.menu_selected = selected;
}

void typing_autofill_forget(SessionState& state) {
  if (!state.autofill_text) return;
  if (state.typing_text == *state.autofill_text) {
    state.typing_text.clear();
    state.typing_cursor.reset();
  }
  state.autofill_text.reset();
}

bool mcp_prompt_matches(const worker_events::McpPromptRow& prompt, std::string_view typed_lowered) {
  return completion_lowered(std::string_view(prompt.name).substr(std::min<std::size_t>(1, prompt.name.size())))
      .starts_with(typed_lowered);
}

std::optional<SessionCommand> mcp_start_from_typing(SessionState& state) {
  if (session_working(state)) return std::nullopt;
  const std::string& text = state.typing_text;
  const std::size_t cursor = typing_cursor_at(state);
  const std::string_view word = std::string_view(text).substr(completion_word_start(text, cursor),
                                                              cursor - completion_word_start(text, cursor));
  std::string_view name;
  if (word.starts_with('@') && word.find(':') != std::string_view::npos) {
    name = word.substr(1, word.find(':') - 1);
  } else {
    const std::string_view before = std::string_view(text).substr(0, cursor);
    if (!before.starts_with("/mcp__") || before.find(' ') != std::string_view::npos) return std::nullopt;
    const std::size_t end = before.find("__", 6);
    if (end == std::string_view::npos) return std::nullopt;
    name = before.substr(6, end - 6);
  }
  if (name.empty()) return std::nullopt;
  const auto& servers = state.task_lists.mcp_servers;
  const auto known = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.first == name; });
  if (known == servers.end() || known->second) return std::nullopt;
  if (std::find(state.mcp_started_here.begin(), state.mcp_started_here.end(), name) != state.mcp_started_here.end())
    return std::nullopt;
  state.mcp_started_here.emplace_back(name);
  session_notice(state, fmt::format("starting the MCP server {}, as you", outside_line(name)));
  SessionCommand start = SessionCommand::with_text(CommandTag::Mcp, std::string(name));
  start.byte = 1;  // start
  return start;
}

bool completion_files_arrived(SessionState& state) {
  if (!state.project_files) return false;
  const std::uint64_t generation = state.project_files->generation();
  if (generation == state.project_files_seen) return false;
  state.project_files_seen = generation;
  return true;
}

}  // namespace tovrin::tui::rozadu
