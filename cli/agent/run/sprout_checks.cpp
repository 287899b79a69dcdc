// The checks beside a helper's calls: places a command names that hold secrets or lie
// outside the project in the home folder, and the hints for unusable arguments.
#include <algorithm>
#include <variant>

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

namespace {

struct Hint {
  std::string_view tool, takes, example;
};
constexpr Hint kHints[] = {
    {"read", "path, or paths (up to 5), and from and lines for part of a long file",
     R"({"path": "src/main.rs"}, or {"paths": ["src/a.py", "src/b.py"]})"},
    {"write", "path and content, and append: true to add a part to the file's end",
     R"({"path": "notes.md", "content": "the whole file"})"},
    {"edit", "path, old and new, and all: true to change every copy",
     R"({"path": "src/a.py", "old": "the exact lines now", "new": "what replaces them"})"},
    {"apply_patch", "input, the whole patch",
     "{\"input\": \"*** Begin Patch\n*** Update File: src/a.py\n@@\n-old line\n+new line\n*** End Patch\"}"},
    {"search", "text, and in to narrow it, or names: true for file names",
     R"({"text": "fn parse"}, or {"text": "config", "names": true} for file names, or {"text": "parse", "defs": true} for definitions)"},
    {"run", "command, and timeout in seconds; outside and why to run it once outside the sandbox",
     R"({"command": "cargo test"})"},
    {"plan", "steps, each with step and state", R"({"steps": [{"step": "find every use", "state": "now"}]})"},
    {"ask", "question, and choices", R"({"question": "Which file?", "choices": ["a.py", "b.py"]})"},
    {"fetch", "url, a whole web address, and from to read on in a long page",
     R"({"url": "https://en.cppreference.com/w/cpp/container/vector"})"},
    {"mcp", "server, to list its tools; and tool and arguments to call one",
     R"({"server": "github"} to list its tools, then {"server": "github", "tool": "get_issue", "arguments": {"number": 7}})"},
};

const Hint* hint_of(std::string_view tool) {
  for (const Hint& h : kHints)
    if (h.tool == tool) return &h;
  return nullptr;
}

}  // namespace

std::string tool_arguments_example(std::string_view tool) {
  const Hint* h = hint_of(tool);
  return h ? std::string(h->example) : std::string();
}

std::string tool_arguments_hint(std::string_view tool, const std::vector<std::string>& available) {
  bool offered = std::find(available.begin(), available.end(), tool) != available.end();
  if (const Hint* h = hint_of(tool); h && offered) return fmt::format("{} takes {}; for example {}.", h->tool, h->takes, h->example);
  return fmt::format("The tools are {}.", tools::join(available, ", "));
}

std::string parse_tool_arguments(std::string_view text) {
  auto repaired = tools::repair_json_arguments(text);
  if (auto* reason = std::get_if<std::string>(&repaired)) return *reason;
  return "they aren't a JSON object";
}

}  // namespace tovrin::agent
