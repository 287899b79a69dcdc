// The check beside a helper's calls: places a command names that hold secrets or lie
// outside the project in the home folder.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

bool within(const std::string& path, const fs::path& folder) {
  const std::string& f = folder.native();
  if (f.empty()) return false;
  if (path == f) return true;
  return path.size() > f.size() && path.starts_with(f) && (f.back() == '/' || path[f.size()] == '/');
}

std::string_view unquoted(std::string_view word) {
  while (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front())
    word = word.substr(1, word.size() - 2);
  return word;
}

// The shell's separators that end a word besides white space.
bool word_break(char32_t c) {
  return is_white_space(c) || c == U'&' || c == U'(' || c == U')' || c == U';' || c == U'<' || c == U'>' ||
         c == U'`' || c == U'|';
}

// The words of a command line, cut at white space and the separators; quotes stay in them.
std::vector<std::string_view> command_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    const std::size_t here = at;
    const char32_t c = decode_utf8_at(text, at);
    if (!word_break(c)) continue;
    if (here > start) words.push_back(text.substr(start, here - start));
    start = at;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

// What of a word names a place: an option's value after "=", else the word; none
// for an option without one.
std::optional<std::string_view> looked_at(std::string_view word) {
  if (word.starts_with('-')) {
    const std::size_t eq = word.find('=', 1);
    if (eq == std::string_view::npos) return std::nullopt;
    word = word.substr(eq + 1);
  }
  word = unquoted(word);
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  return word;
}

bool names_secret_place(std::string_view word) {
  if (tools::secret_file_name(fs::path(std::string(word)))) return true;
  for (std::string_view place : {".ssh", ".aws", ".gnupg", ".kube", ".docker/config.json"})
    if (word.find(place) != std::string_view::npos) return true;
  return false;
}

// The absolute path a word names, lexically: ~, $HOME and ${HOME} read as the home
// folder, a word with ".." as beneath the first folder; other words name none.
std::optional<std::string> word_place(std::string_view word, const fs::path& base, const std::string& home) {
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (word == prefix || (word.starts_with(prefix) && word[prefix.size()] == '/')) {
      std::string_view rest = word.substr(prefix.size());
      while (rest.starts_with('/')) rest.remove_prefix(1);
      return tools::path_normalise(rest.empty() ? home : home + "/" + std::string(rest));
    }
  }
  if (word.starts_with('/')) return tools::path_normalise(word);
  if (word.find("..") != std::string_view::npos) return tools::path_normalise((base / std::string(word)).string());
  return std::nullopt;
}

}  // namespace

std::optional<SecretPlace> secret_place_reason(std::string_view text, const std::vector<fs::path>& folders,
                                               const std::optional<std::string>& home) {
  const fs::path base = folders.empty() ? fs::path("/") : folders.front();
  for (std::string_view whole : command_words(text)) {
    const std::optional<std::string_view> word = looked_at(whole);
    if (!word) continue;
    if (names_secret_place(*word)) return SecretPlace{std::string(*word), "it usually holds secrets"};
    if (!home) continue;
    const std::optional<std::string> place = word_place(*word, base, *home);
    if (!place) continue;
    const bool in_folders = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return within(*place, f); });
    if (!in_folders && within(*place, fs::path(*home)))
      return SecretPlace{std::string(*word), "it's outside the project, in your home folder"};
  }
  return std::nullopt;
}

std::optional<SecretPlace> task_secret_place_reason(const tools::ToolContext& task, std::string_view text,
                                                    const std::optional<std::string>& home) {
  std::vector<fs::path> folders{task.project};
  folders.insert(folders.end(), task.added_folders.begin(), task.added_folders.end());
  return secret_place_reason(text, folders, home);
}

}  // namespace tovrin::agent
