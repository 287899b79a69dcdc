// The completion menu's rows made from the session's lists.
#include "cli/session/completion_rows.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/session/file_list.hpp"

namespace tovrin::tui::rozadu {
namespace {

// The number rows' filter: every entry for an empty text; else the entry
// whose number begins with the text, or whose own text holds it (case aside).
bool rows_number_fits(std::string_view typed, std::uint64_t number, std::string_view text) {
  if (typed.empty()) return true;
  if (std::to_string(number).starts_with(typed)) return true;
  return completion_lowered(text).find(completion_lowered(typed)) != std::string::npos;
}

std::string rows_first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0, n = 0;
  while (at < text.size() && n < count) {
    (void)decode_utf8_at(text, at);
    ++n;
  }
  return std::string(text.substr(0, at));
}

CompletionRow rows_numbered(std::string name, std::string help, std::string text) {
  CompletionRow item;
  item.name = std::move(name);
  item.help = std::move(help);
  item.text = std::move(text);
  item.runs_as_is = true;
  return item;
}

CompletionRow rows_mention(std::string_view text, std::size_t word_start, std::size_t word_end, std::string_view name,
                            std::string help) {
  word_start = std::min(word_start, text.size());
  word_end = std::min(std::max(word_end, word_start), text.size());
  CompletionRow item;
  item.name = fmt::format("@{}", name);
  item.help = std::move(help);
  const std::string_view after = text.substr(word_end);
  item.text = std::string(text.substr(0, word_start)) + item.name + " ";
  if (!after.empty()) item.cursor = item.text.size();
  item.text += after;
  return item;
}

}  // namespace

std::string completion_first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::vector<CompletionRow> rewind_rows(std::string_view typed, const std::vector<std::string>& messages) {
  std::vector<CompletionRow> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t n = i + 1;
    if (!rows_number_fits(typed, n, messages[i])) continue;
    // The message's first line, cut to 80 columns: wide characters take two.
    out.push_back(rows_numbered(std::to_string(n), std::string(cut_to_width(completion_first_line(messages[i]), 80)),
                                fmt::format("/rewind {}", n)));
  }
  return out;
}

std::vector<CompletionRow> resume_rows(std::string_view typed, const std::vector<ResumeChoice>& tasks) {
  std::vector<CompletionRow> out;
  for (const ResumeChoice& t : tasks) {
    if (!rows_number_fits(typed, t.number, t.message)) continue;
    const std::string steps = t.steps == 1 ? std::string("1 step") : fmt::format("{} steps", t.steps);
    out.push_back(rows_numbered(std::to_string(t.number),
                                fmt::format("{} \u00b7 {}", completion_first_line(t.message), steps),
                                fmt::format("/resume {}", t.number)));
  }
  return out;
}

std::vector<CompletionRow> model_candidates(std::string_view typed, const std::vector<ModelChoice>& models) {
  std::vector<CompletionRow> out;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelChoice& m = models[i];
    const std::uint64_t n = i + 1;
    if (!rows_number_fits(typed, n, m.name)) continue;
    std::vector<std::string> parts;
    if (m.current) parts.emplace_back("the task is on it");
    if (m.place) parts.push_back(*m.place);
    if (m.context_window) parts.push_back(fmt::format("{}k context", *m.context_window / 1000));
    parts.insert(parts.end(), m.tags.begin(), m.tags.end());
    std::string help;
    for (const std::string& p : parts) help += (help.empty() ? "" : " \u00b7 ") + p;
    out.push_back(rows_numbered(m.name, std::move(help), fmt::format("/model {}", n)));
  }
  return out;
}

std::vector<CompletionRow> agent_mention_rows(std::string_view text, std::size_t word_start, std::size_t word_end,
                                               std::string_view typed, const std::vector<AgentChoice>& agents) {
  std::vector<CompletionRow> out;
  for (const AgentChoice& a : agents) {
    if (!completion_lowered(a.name).starts_with(typed)) continue;
    const std::string_view kind =
        ::tovrin::agent::kind_rights_words(::tovrin::agent::KindRights{a.changes_files, a.runs_commands});
    out.push_back(rows_mention(text, word_start, word_end, a.name, fmt::format("agent \u00b7 {}", kind)));
  }
  return out;
}

std::vector<CompletionRow> name_mention_rows(std::string_view text, std::size_t word_start, std::size_t word_end,
                                              std::string_view typed, const std::vector<std::string>& names) {
  std::vector<CompletionRow> out;
  for (const std::string& name : names)
    if (completion_lowered(name).starts_with(typed)) out.push_back(rows_mention(text, word_start, word_end, name, {}));
  return out;
}

std::vector<CompletionRow> command_rows(const std::vector<CommandEntry>& entries) {
  std::vector<CompletionRow> out;
  for (const CommandEntry& e : entries) {
    CompletionRow item;
    item.name = e.name;
    item.hint = e.hint;
    item.help = e.words;
    item.text = e.name.empty() ? std::string() : e.hint.empty() ? e.name : e.name + " ";
    item.runs_as_is = e.hint.empty() || e.hint.starts_with('[');
    out.push_back(std::move(item));
  }
  return out;
}

CompletionRow path_candidate(std::string_view before, std::string_view after, std::string_view path) {
  const bool folder = path.ends_with('/');
  // Any white space after the cursor already ends the word: a tab or a line end as much as a blank.
  std::size_t first = 0;
  const bool after_blank = !after.empty() && is_white_space(decode_utf8_at(after, first));
  const std::string_view separator = folder || after_blank ? "" : " ";
  CompletionRow item;
  item.name = std::string(path);
  item.help = folder ? "a folder" : "";
  item.text = fmt::format("{}{}{}", before, path, separator);
  if (!after.empty()) item.cursor = item.text.size();
  item.text += after;
  return item;
}

CompletionRow earlier_command_candidate(std::string_view command) {
  CompletionRow item;
  item.name = fmt::format("!{}", command);
  item.text = item.name;
  item.help = "an earlier command of yours";
  return item;
}

std::string rewind_list_item(std::size_t position, std::string_view message) {
  return fmt::format("{} \u201c{}\u201d", position + 1, rows_first_chars(message, 60));
}

}  // namespace tovrin::tui::rozadu
