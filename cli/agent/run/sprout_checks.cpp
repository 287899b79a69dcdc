// The checks beside a helper's calls: places a command names that hold secrets or lie
// outside the project in the home folder, and the hints for unusable arguments.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/sandbox/secret_places.hpp"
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

// The absolute path a word names, lexically: ~, $HOME and ${HOME} read as the home
// folder, a relative word as beneath the project.
std::optional<std::string> word_place(std::string_view word, const fs::path& project, const std::optional<std::string>& home) {
  word = unquoted(word);
  if (auto eq = word.find('='); eq != std::string_view::npos && word.starts_with('-')) word = unquoted(word.substr(eq + 1));
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::string path;
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (word == prefix || (word.starts_with(prefix) && word.size() > prefix.size() && word[prefix.size()] == '/')) {
      if (!home) return std::nullopt;
      path = *home + std::string(word.substr(prefix.size()));
      break;
    }
  }
  if (path.empty()) {
    if (word.starts_with('~') || word.starts_with('$')) return std::nullopt;
    path = word.starts_with('/') ? std::string(word) : (project / std::string(word)).string();
  }
  return tools::path_normalise(path);
}

}  // namespace

std::optional<SecretPlace> secret_place_reason(std::string_view text, const std::vector<fs::path>& folders,
                                               const std::optional<std::string>& home) {
  fs::path project = folders.empty() ? fs::path() : folders.front();
  std::optional<SecretPlaces> places;
  if (home) places = secret_home_folders(*home, true);
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) break;
    std::string_view word = text.substr(start, i - start);
    auto place = word_place(word, project, home);
    if (!place) continue;
    std::string shown(unquoted(word));
    bool secret = tools::secret_file_name(*place);
    if (places && !secret)
      secret = std::any_of(places->folders.begin(), places->folders.end(), [&](const fs::path& f) { return within(*place, f); }) ||
               std::any_of(places->files.begin(), places->files.end(), [&](const fs::path& f) { return *place == f.native(); });
    if (secret) return SecretPlace{shown, "it usually holds secrets"};
    bool in_folders = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return within(*place, f); });
    if (home && !in_folders && within(*place, fs::path(*home)))
      return SecretPlace{shown, "it's outside the project, in your home folder"};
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
