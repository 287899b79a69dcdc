// Files that make something run, and what a change of one alters.
#include "cli/agent/permissions/run_files.hpp"

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/permissions/matching.hpp"

namespace tovrin::agent::permissions {
namespace {

using Parts = std::vector<std::string>;

// The path's components: backslashes read as slashes, "." and the root
// dropped, ".." taking back the one before it.
Parts components(std::string_view path) { return normalize_rule_path(path); }

bool same_folded(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

template <std::size_t N>
bool folded_in(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(), [name](std::string_view s) { return same_folded(name, s); });
}

constexpr std::array<std::string_view, 28> kGitHookNames{
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit", "post-index-change"};

std::optional<RunFileKind> hooks_folder_kind(const Parts& parts, std::optional<std::string_view> hooks_folder) {
  if (!hooks_folder || hooks_folder->starts_with('/')) return std::nullopt;
  const Parts folder = components(*hooks_folder);
  if (folder.empty())
    return parts.size() == 1 && folded_in(parts[0], kGitHookNames) ? std::optional(RunFileKind::git_hook) : std::nullopt;
  if (parts.size() <= folder.size()) return std::nullopt;
  for (std::size_t i = 0; i < folder.size(); ++i)
    if (!same_folded(parts[i], folder[i])) return std::nullopt;
  return RunFileKind::git_hook;
}

std::optional<RunFileKind> folder_kind(std::string_view part) {
  if (folded_in(part, std::array<std::string_view, 3>{".tovrin", ".agents", ".claude"})) return RunFileKind::agents;
  if (folded_in(part, std::array<std::string_view, 2>{".vscode", ".idea"})) return RunFileKind::editor;
  if (folded_in(part, std::array<std::string_view, 4>{".husky", ".githooks", ".git-hooks", ".lefthook"}))
    return RunFileKind::git_hook;
  return std::nullopt;
}

std::optional<RunFileKind> name_kind(std::string_view name) {
  if (folded_in(name, std::array<std::string_view, 4>{".mcp.json", "AGENTS.md", "CLAUDE.md", "TOVRIN.md"}))
    return RunFileKind::agents;
  if (same_folded(name, ".envrc")) return RunFileKind::direnv;
  if (folded_in(name, std::array<std::string_view, 3>{".npmrc", ".yarnrc.yml", ".pnpmfile.cjs"}))
    return RunFileKind::package_settings;
  constexpr std::array<std::string_view, 11> hooks{
      ".pre-commit-config.yaml", "lefthook.yml", ".lefthook.yml", "lefthook.yaml", ".lefthook.yaml",
      "lefthook-local.yml", ".lefthook-local.yml", "lefthook-local.yaml", ".lefthook-local.yaml", ".overcommit.yml",
      ".simple-git-hooks.json"};
  if (folded_in(name, hooks)) return RunFileKind::git_hook;
  return std::nullopt;
}

// The keys of package.json that a package manager or git runs as the person
// when it installs or commits, in the order they are named.
constexpr std::array<std::string_view, 7> kInstallTimeKeys{
    "husky", "simple-git-hooks", "gitHooks", "scripts.preinstall", "scripts.install", "scripts.postinstall",
    "scripts.prepare"};

std::string_view without_byte_order_marks(std::string_view text) {
  while (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  return text;
}

// Cargo.toml runs a build script named by "build" in [package], or build.rs by default.
std::vector<std::string> cargo_entries(const std::optional<std::string>& old_text, std::string_view new_text) {
  auto build_lines = [](std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = trim_white_space(text.substr(start, end - start));
      if (line.starts_with("build") && trim_white_space(line.substr(5)).starts_with('=')) lines.emplace_back(line);
      start = end + 1;
    }
    return lines;
  };
  if (build_lines(old_text.value_or("")) != build_lines(new_text)) return {"build"};
  return {};
}

}  // namespace

std::string_view run_file_reason(RunFileKind kind) {
  switch (kind) {
    case RunFileKind::agents: return "coding agents and tools act on it";
    case RunFileKind::editor: return "your editor may run what it names";
    case RunFileKind::direnv: return "direnv runs it in your shell";
    case RunFileKind::package_settings: return "your package manager reads it as you";
    case RunFileKind::cargo_settings: return "cargo reads it when it builds";
    case RunFileKind::ci: return "CI runs it when you push";
    case RunFileKind::git_hook: return "git runs it as you at your next commit";
    case RunFileKind::manifest: return "your next install runs what it names";
    case RunFileKind::build: return "a build runs it as you";
    case RunFileKind::test: return "a test run runs it as you";
    case RunFileKind::tool_settings: return "your commit's hooks or your editor may run it";
    case RunFileKind::package_code: return "your package manager runs it as you";
  }
  return "";
}

std::optional<RunFileKind> listed_run_file_kind(std::string_view path, std::optional<std::string_view> hooks_folder) {
  const Parts parts = components(path);
  if (parts.empty()) return std::nullopt;
  if (auto k = hooks_folder_kind(parts, hooks_folder)) return k;
  for (const std::string& part : parts)
    if (auto k = folder_kind(part)) return k;
  if (auto k = name_kind(parts.back())) return k;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (same_folded(parts[i], ".cargo") && (same_folded(parts[i + 1], "config.toml") || same_folded(parts[i + 1], "config")))
      return RunFileKind::cargo_settings;
    if (same_folded(parts[i], ".github") && same_folded(parts[i + 1], "workflows")) return RunFileKind::ci;
  }
  return std::nullopt;
}

bool runs_later_config_name(std::string_view name) {
  if (name.starts_with(".lintstagedrc")) return true;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ending = name.substr(dot + 1), stem = name.substr(0, dot);
    constexpr std::array<std::string_view, 6> endings{"js", "ts", "cjs", "mjs", "cts", "mts"};
    if (std::find(endings.begin(), endings.end(), ending) != endings.end() &&
        stem.find(".config") != std::string_view::npos) {
      for (std::size_t start = 0;;) {
        const std::size_t end = stem.find('.', start);
        if (stem.substr(start, end == std::string_view::npos ? end : end - start) == "config") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
  }
  return name.starts_with('.') && name.size() >= 7 && (name.ends_with("rc.js") || name.ends_with("rc.cjs"));
}

std::optional<RunFileKind> run_file_kind(std::string_view path, std::optional<std::string_view> hooks_folder) {
  if (std::optional<RunFileKind> listed = listed_run_file_kind(path, hooks_folder)) return listed;
  const Parts parts = components(path);
  if (parts.empty()) return std::nullopt;
  if (std::find(parts.begin(), parts.end(), "node_modules") != parts.end()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == ".yarn" && (parts[i + 1] == "releases" || parts[i + 1] == "plugins")) return RunFileKind::package_code;
  const std::string& name = parts.back();
  constexpr std::array<std::string_view, 18> manifests{
      "package.json", "package-lock.json", "npm-shrinkwrap.json", "yarn.lock", "pnpm-lock.yaml", "Cargo.toml",
      "Cargo.lock", "go.mod", "go.sum", "pyproject.toml", "poetry.lock", "uv.lock", "setup.py", "setup.cfg",
      "Pipfile", "Pipfile.lock", "Gemfile", "Gemfile.lock"};
  if (std::find(manifests.begin(), manifests.end(), name) != manifests.end() ||
      (name.starts_with("requirements") && name.ends_with(".txt")))
    return RunFileKind::manifest;
  constexpr std::array<std::string_view, 7> builds{"Makefile", "makefile", "GNUmakefile", "justfile", "Justfile",
                                                   ".justfile", "build.rs"};
  if (std::find(builds.begin(), builds.end(), name) != builds.end()) return RunFileKind::build;
  if (name == "conftest.py" || name == "noxfile.py" || name == "tox.ini") return RunFileKind::test;
  if (runs_later_config_name(name)) return RunFileKind::tool_settings;
  return std::nullopt;
}

std::optional<json::Json> json_value_at_path(const json::Json& value, std::string_view dotted) {
  const json::Json* at = &value;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    const std::string_view part = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A JSON Pointer walks an array by index as well as an object by key.
    if (at->is_object()) {
      at = json::member_at(*at, part);
    } else if (at->is_array() && !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos &&
               (part.size() == 1 || part[0] != '0')) {
      const std::size_t index = std::stoull(std::string(part));
      at = index < at->size() ? &(*at)[index] : nullptr;
    } else {
      at = nullptr;
    }
    if (!at) return std::nullopt;
    if (dot == std::string_view::npos) return *at;
    start = dot + 1;
  }
}

std::vector<std::string> install_keys_changed(const std::optional<std::string>& before,
                                              const std::optional<std::string>& after) {
  std::optional<json::Json> after_doc;
  if (after) {
    Result<json::Json> read = json::parse_strict(without_byte_order_marks(*after), json::RepeatedKey::keep_last);
    // A manifest that no longer reads may run anything.
    if (!read) return std::vector<std::string>(kInstallTimeKeys.begin(), kInstallTimeKeys.end());
    after_doc = std::move(*read);
  }
  std::optional<json::Json> before_doc;
  if (before) before_doc = json::parse_or_none(without_byte_order_marks(*before));
  std::vector<std::string> out;
  for (std::string_view key : kInstallTimeKeys) {
    const std::optional<json::Json> was = before_doc ? json_value_at_path(*before_doc, key) : std::nullopt;
    const std::optional<json::Json> is = after_doc ? json_value_at_path(*after_doc, key) : std::nullopt;
    if (was != is) out.emplace_back(key);
  }
  return out;
}

std::vector<std::string> changed_run_entries(std::string_view path, const std::optional<std::string>& old_text,
                                             std::string_view new_text) {
  const std::optional<RunFileKind> kind = run_file_kind(path);
  if (!kind) return {};
  const Parts parts = components(path);
  const std::string& name = parts.back();
  if (name == "package.json") return install_keys_changed(old_text, std::string(new_text));
  if (name == "Cargo.toml") return cargo_entries(old_text, new_text);
  if (name == "setup.py" || *kind == RunFileKind::build || *kind == RunFileKind::test ||
      *kind == RunFileKind::package_code) {
    if (!old_text || *old_text != new_text) return {"its code"};
  }
  return {};
}

}  // namespace tovrin::agent::permissions
