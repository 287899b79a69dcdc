// Tab completion in the typing area.
#include "cli/session/tab_complete.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/completion_rows.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::size_t kTabListingMax = 10'000;
constexpr std::size_t kTabPathsMax = 200;
constexpr std::size_t kTabEarlierMax = 50;
// Step 1: a folded paste just before or at the cursor is opened in place.
bool tab_open_paste(SessionState& state) {
  const std::optional<std::size_t> lines = paste_open_at_cursor(state);
  if (!lines) return false;
  session_notice(state, fmt::format("the paste is open: {} in the input",
                                    *lines < 2 ? std::string("1 line") : digits_with_commas(*lines) + " lines"));
  return true;
}

// An earlier "!" command of the person's that goes on from `typed`, newest first.
std::vector<CompletionRow> tab_earlier_commands(const SessionState& state, std::string_view typed) {
  std::vector<std::string> found;
  for (auto it = state.input_history.rbegin(); it != state.input_history.rend() && found.size() < kTabEarlierMax; ++it) {
    if (!it->starts_with('!')) continue;
    const std::string command(trim_white_space(std::string_view(*it).substr(1)));
    if (!command.starts_with(typed) || command == typed || command.find('\n') != std::string::npos) continue;
    if (!completion_name_shown_safely(command)) continue;
    if (std::find(found.begin(), found.end(), command) != found.end()) continue;
    found.push_back(command);
  }
  std::vector<CompletionRow> out;
  for (const std::string& c : found) out.push_back(earlier_command_candidate(c));
  return out;
}

struct TabFolder {
  std::optional<std::string> path;  // none: no folder to list
};

TabFolder tab_folder_to_list(const SessionState& state, const std::string& folder_part) {
  if (folder_part.empty()) {
    if (state.project_folder.empty()) return {};
    return {state.project_folder};
  }
  if (folder_part.starts_with('/')) return {folder_part};
  if (folder_part.starts_with('~')) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    std::string rest = folder_part.substr(1);
    while (rest.starts_with('/')) rest.erase(0, 1);
    std::string path(home);
    if (!rest.empty()) path += (path.ends_with('/') ? "" : "/") + rest;
    return {path};
  }
  if (state.project_folder.empty()) return {};
  return {state.project_folder + (state.project_folder.ends_with('/') ? "" : "/") + folder_part};
}

bool tab_is_folder(int dir_fd, const char* name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The entries of one folder that go on from `name_part`, as escaped names
// ("/" after a folder), in byte order, at most 200.
std::vector<std::string> tab_listing(const std::string& folder, const std::string& name_part,
                                     const std::string& folder_typed) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return names;
  const bool hidden = name_part.starts_with('.');
  std::size_t read = 0;
  while (read < kTabListingMax) {
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    ++read;
    // "." and ".." stand in the listing like any hidden entry: a "." offers them.
    const std::string_view name(e->d_name);
    if (!name.starts_with(name_part) || (name.starts_with('.') && !hidden)) continue;
    // A name with a control character would reach the terminal and, past a
    // backslash, end or go on with the shell line: it is never offered.
    if (!completion_name_shown_safely(name)) continue;
    const bool folder_entry = tab_is_folder(::dirfd(dir.get()), e->d_name, e->d_type);
    names.push_back(folder_typed + shell_name_escape(name) + (folder_entry ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kTabPathsMax) names.resize(kTabPathsMax);
  return names;
}

// Where the shell word under the cursor starts: after the last blank that no
// backslash escapes, so "!cat my\ f" completes the whole "my\ f".
std::size_t tab_shell_word_start(std::string_view text, std::size_t cursor) {
  cursor = std::min(cursor, text.size());
  std::size_t start = 0;
  bool escaped = false;
  for (std::size_t at = 0; at < cursor;) {
    const char32_t c = decode_utf8_at(text, at);
    if (escaped) escaped = false;
    else if (c == U'\\') escaped = true;
    else if (is_white_space(c)) start = at;
  }
  return std::min(start, cursor);
}

void tab_bang_line(SessionState& state) {
  const std::string& text = state.typing_text;
  const std::size_t cursor = typing_cursor_at(state);
  const std::size_t start = std::max<std::size_t>(tab_shell_word_start(text, cursor), 1);
  const std::string word = text.substr(start, cursor - start);
  // Earlier commands: what follows "!" holds no "/" and the cursor is at the
  // end. It may hold blanks, so "!git st" finds "!git status".
  const std::string_view after_blanks = [&] {
    std::size_t at = 1;
    while (at < text.size()) {
      std::size_t next = at;
      if (!is_white_space(decode_utf8_at(text, next))) break;
      at = next;
    }
    return std::string_view(text).substr(at);
  }();
  if (cursor == text.size() && after_blanks.find('/') == std::string_view::npos) {
    std::vector<CompletionRow> earlier = tab_earlier_commands(state, after_blanks);
    if (!earlier.empty()) {
      apply_completions(state, "!" + std::string(after_blanks), 0, std::move(earlier));
      return;
    }
  }
  // A path.
  const std::size_t slash = word.rfind('/');
  const std::string folder_typed = slash == std::string::npos ? std::string() : word.substr(0, slash + 1);
  const std::string name_typed = slash == std::string::npos ? word : word.substr(slash + 1);
  const TabFolder folder = tab_folder_to_list(state, shell_word_unescape(folder_typed));
  std::vector<CompletionRow> candidates;
  if (folder.path) {
    const std::string before = text.substr(0, start), after = text.substr(cursor);
    for (const std::string& name : tab_listing(*folder.path, shell_word_unescape(name_typed), folder_typed))
      candidates.push_back(path_candidate(before, after, name));
  }
  if (!candidates.empty()) {
    apply_completions(state, word, start, std::move(candidates));
    return;
  }
  const bool first_word = trim_white_space(std::string_view(text).substr(1, start - 1)).empty();
  if (first_word && word.find('/') == std::string::npos)
    session_notice(state, fmt::format("no earlier command of yours, and nothing here, starts with {}", word));
  else session_notice(state, fmt::format("nothing there starts with {}", name_typed));
}

}  // namespace

void complete_input(SessionState& state) {
  if (tab_open_paste(state)) return;
  const std::string& text = state.typing_text;
  if (text.starts_with('!')) {
    tab_bang_line(state);
    return;
  }
  const std::size_t cursor = typing_cursor_at(state);
  const std::size_t start = completion_word_start(text, cursor);
  const std::string_view word = std::string_view(text).substr(start, cursor - start);
  if (word.starts_with('@') && word.find('#') == std::string_view::npos) {
    session_notice(state, fmt::format("no file here matches @{}", word.substr(1)));
    return;
  }
  session_notice(state, "Tab fills in a command after / or a file after @");
}

void apply_completions(SessionState& state, std::string_view typed, std::size_t word_start,
                       std::vector<CompletionRow> candidates) {
  if (candidates.empty()) return;
  if (candidates.size() == 1) {
    state.typing_text = candidates[0].text;
    if (candidates[0].cursor && *candidates[0].cursor < state.typing_text.size())
      typing_cursor_set(state, *candidates[0].cursor);
    else state.typing_cursor.reset();
    state.notice.reset();
    return;
  }
  const std::string common = common_name_prefix(candidates);
  if (common.size() > typed.size() && common.starts_with(typed)) {
    const std::size_t cursor = typing_cursor_at(state);
    state.typing_text.replace(word_start, cursor - std::min(cursor, word_start), common);
    typing_cursor_set(state, word_start + common.size());
  }
  session_notice(state, fmt::format("{} ways to go on: choose one", candidates.size()));
  state.tab_completions = TabCompletions{state.typing_text, std::move(candidates)};
  state.menu_selected = 0;
  state.menu_closed = false;
}

std::string common_name_prefix(const std::vector<CompletionRow>& candidates) {
  if (candidates.empty()) return {};
  std::string_view common = candidates[0].name;
  for (const CompletionRow& c : candidates) {
    std::size_t a = 0, shared = 0;
    const std::string_view name = c.name;
    while (a < common.size() && a < name.size()) {
      std::size_t pa = a, pb = a;
      if (decode_utf8_at(common, pa) != decode_utf8_at(name, pb) || pa != pb) break;
      a = pa;
      shared = a;
    }
    common = common.substr(0, shared);
  }
  return std::string(common);
}

std::string shell_word_unescape(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\') {
      if (i + 1 < word.size()) out += word[++i];
      continue;
    }
    out += word[i];
  }
  return out;
}

std::string shell_name_escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t from = at;
    const char32_t c = decode_utf8_at(name, at);
    bool plain = false;
    if (c < 0x80) {
      plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("%+,-.:=@_").find(static_cast<char>(c)) != std::string_view::npos;
    } else {
      const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
      plain = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
              (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    }
    if (!plain) out += '\\';
    out.append(name.substr(from, at - from));
  }
  return out;
}

}  // namespace tovrin::tui::rozadu
