// Command forms for skill drafts and the run alignment across tasks.
#include "cli/agent/skills/command_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "cli/agent/skills/skill.hpp"

namespace tovrin::agent {
namespace {

constexpr std::array<std::string_view, 14> kOutputFilters{"rg",   "wc",   "cat",  "sed",  "cut",  "awk",  "head",
                                                          "tail", "grep", "less", "more", "sort", "uniq", "egrep"};

constexpr std::array<std::string_view, 54> kFileExtensions{
    "py",  "rs",    "js",  "ts",     "tsx",  "jsx",   "mjs",  "cjs",    "go",     "rb",   "java",
    "kt",  "c",     "h",   "cc",     "cpp",  "hpp",   "cs",   "swift",  "php",    "md",   "txt",
    "json", "toml", "yaml", "yml",   "ini",  "cfg",   "sh",   "sql",    "html",   "css",  "scss",
    "lock", "xml",  "csv", "proto",  "gradle", "vue", "svelte", "ex",   "exs",    "erl",  "hs",
    "ml",  "scala", "clj", "lua",    "r",    "jl",    "dart", "zig",    "tf",     "sol"};

std::vector<std::string> split_lines_plain(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

struct CommandEntry {
  std::string raw, file;
  std::size_t index = 0;
};

std::vector<CommandEntry> command_entries(const std::vector<std::string>& run, const std::vector<std::string>& shape) {
  std::vector<CommandEntry> out;
  const std::size_t n = std::min(run.size(), shape.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string raw = command_key(run[i]);
    if (!out.empty() && out.back().raw == raw) continue;  // a command repeated straight after itself counts once
    out.push_back(CommandEntry{std::move(raw), command_key(shape[i]), i});
  }
  return out;
}

}  // namespace

bool looks_like_file_name(std::string_view word) {
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  if (word.empty() || word.starts_with('-') || word.find("://") != std::string_view::npos) return false;
  if (word.find('/') != std::string_view::npos) return true;
  const std::size_t dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(word.substr(dot + 1));
  return std::find(kFileExtensions.begin(), kFileExtensions.end(), ext) != kFileExtensions.end();
}

std::string command_without_output_filters(std::string_view command) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t bar; (bar = command.find(" | ", at)) != std::string_view::npos; at = bar + 3)
    pieces.push_back(command.substr(at, bar - at));
  pieces.push_back(command.substr(at));
  if (pieces.size() == 1) return collapse_white_space(command);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::vector<std::string_view> words = split_white_space(pieces[i]);
    if (words.empty() || std::find(kOutputFilters.begin(), kOutputFilters.end(), words.front()) == kOutputFilters.end())
      return std::string(trim_white_space(command));
  }
  return collapse_white_space(pieces.front());
}

std::string word_file_form(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq != std::string_view::npos && eq > 0 && word.starts_with('-') && looks_like_file_name(word.substr(eq + 1)))
    return std::string(word.substr(0, eq)) + "=FILE";
  if (looks_like_file_name(word)) return "FILE";
  return std::string(word);
}

std::string command_file_form(std::string_view command) {
  std::string out;
  for (std::string_view word : split_white_space(command)) {
    if (!out.empty()) out += ' ';
    out += word_file_form(word);
  }
  return out;
}

std::string command_key(std::string_view command) {
  std::vector<std::string_view> plain, options;
  for (std::string_view word : split_white_space(command)) (word.starts_with('-') ? options : plain).push_back(word);
  std::sort(options.begin(), options.end());
  plain.insert(plain.end(), options.begin(), options.end());
  std::string out;
  for (std::string_view word : plain) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string list_in_words(const std::vector<std::string>& names) {
  const std::size_t shown = std::min<std::size_t>(names.size(), 3);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown ? " and " : ", ";
    out += names[i];
  }
  if (names.size() > 3) out += fmt::format(" and {} more", names.size() - 3);
  return out;
}

std::vector<std::string> lines_changed(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string> a = split_lines_plain(old_text), b = split_lines_plain(new_text);
  std::size_t start = 0;
  while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
  std::size_t end = 0;
  while (end < a.size() - start && end < b.size() - start && a[a.size() - 1 - end] == b[b.size() - 1 - end]) ++end;
  std::vector<std::string> out;
  for (std::size_t i = start; i < a.size() - end; ++i) out.push_back("- " + a[i]);
  for (std::size_t i = start; i < b.size() - end; ++i) out.push_back("+ " + b[i]);
  return out;
}

std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> repeated_commands(
    const std::vector<std::string>& earlier_run, const std::vector<std::string>& earlier_shape,
    const std::vector<std::string>& new_run, const std::vector<std::string>& new_shape) {
  const std::vector<CommandEntry> a = command_entries(earlier_run, earlier_shape);
  const std::vector<CommandEntry> b = command_entries(new_run, new_shape);
  using Cell = std::pair<std::size_t, std::size_t>;  // score, count: compared score first
  const std::size_t cols = b.size() + 1;
  std::vector<Cell> t((a.size() + 1) * cols, Cell{0, 0});
  auto at = [&](std::size_t i, std::size_t j) -> Cell& { return t[i * cols + j]; };
  auto score = [&](std::size_t i, std::size_t j) -> std::size_t {
    if (a[i].raw == b[j].raw) return 2;
    return a[i].file == b[j].file ? 1 : 0;
  };
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;) {
      Cell best = std::max(at(i + 1, j), at(i, j + 1));
      if (const std::size_t s = score(i, j)) {
        const Cell with{s + at(i + 1, j + 1).first, at(i + 1, j + 1).second + 1};
        if (with >= best) best = with;
      }
      at(i, j) = best;
    }
  if (at(0, 0).second <= 1) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const std::size_t s = score(i, j);
    if (s > 0 && at(i, j) == Cell{s + at(i + 1, j + 1).first, at(i + 1, j + 1).second + 1}) {
      pairs.emplace_back(a[i].index, b[j].index);
      ++i, ++j;
    } else if (at(i, j + 1) > at(i + 1, j)) {
      ++j;
    } else {
      ++i;
    }
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& [ai, bi] : pairs) {
    if (bi >= new_run.size() || bi >= new_shape.size() || ai >= earlier_run.size()) continue;
    out.first.push_back(new_run[bi]);
    out.second.push_back(trim_white_space(earlier_run[ai]) == trim_white_space(new_run[bi]) ? new_run[bi]
                                                                                              : new_shape[bi]);
  }
  return out;
}

}  // namespace tovrin::agent
