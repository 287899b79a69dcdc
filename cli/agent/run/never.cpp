// The never list and the three answers about a command line.
#include "cli/agent/run/never.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/text.hpp"
#include "cli/agent/run/read_only.hpp"
#include "cli/agent/tools/cant_undo.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::agent {
namespace {

constexpr int kDeepest = 4;

std::string_view base_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool remote_git_subcommand(std::string_view word) {
  return one_of(word, {"push", "pull", "fetch", "clone", "ls-remote"});
}

// The quick test of one segment, on its words as written: split at any white
// space, the Unicode spaces too.
std::optional<std::string> quick_reason(std::string_view segment) {
  std::vector<std::string_view> words = split_white_space(segment);
  if (words.empty()) return std::nullopt;
  std::string_view name = base_name(words.front());
  if (one_of(name, {"su", "sudo", "doas"})) return std::string(kNeverSudo);
  if (name == "security") return std::string(kNeverKeychain);
  if (name == "git") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) continue;
      if (remote_git_subcommand(words[i])) return std::string(kNeverGitRemote);
      break;
    }
  }
  return std::nullopt;
}

// The words after a wrapper's options, or nothing when no command is left.
std::vector<std::string> after_wrapper_options(std::string_view wrapper, const std::vector<std::string>& words) {
  std::string_view takes_value;
  if (wrapper == "xargs") takes_value = "IinPLlsdEea";
  else if (wrapper == "stdbuf") takes_value = "ioe";
  else if (wrapper == "timeout" || wrapper == "gtimeout") takes_value = "sk";
  else if (wrapper == "caffeinate") takes_value = "tw";
  bool timeout = wrapper == "timeout" || wrapper == "gtimeout";
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.empty() || !w.starts_with('-')) break;
    bool two = (w.size() == 2 && takes_value.find(w[1]) != std::string_view::npos) ||
               (timeout && (w == "--signal" || w == "--kill-after"));
    i += two ? 2 : 1;
  }
  if (timeout && i < words.size()) ++i;  // the duration
  if (i >= words.size()) return {};
  return {words.begin() + static_cast<std::ptrdiff_t>(i), words.end()};
}

// The inner texts of the $( ) and backquote substitutions of a text as written.
std::vector<std::string_view> substitutions(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '\'') {
      std::size_t close = t.find('\'', i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (c == '\\') {
      i += 2;
    } else if (c == '$' && i + 1 < t.size() && t[i + 1] == '(') {
      std::size_t start = i + 2, j = start;
      int depth = 1;
      for (; j < t.size(); ++j) {
        if (t[j] == '(') ++depth;
        else if (t[j] == ')' && --depth == 0) break;
      }
      out.push_back(t.substr(start, j - start));
      i = j + 1;
    } else if (c == '`') {
      std::size_t start = i + 1, j = start;
      while (j < t.size() && t[j] != '`') j += t[j] == '\\' ? 2 : 1;
      j = std::min(j, t.size());
      out.push_back(t.substr(start, j - start));
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool download_into_shell(std::string_view command) {
  std::string lower = ascii_lower(command);
  if (lower.find("curl ") == std::string::npos && lower.find("wget ") == std::string::npos) return false;
  static constexpr std::array<std::string_view, 6> kPipes = {"| sh", "| bash", "| zsh", "|sh", "|bash", "|zsh"};
  return std::any_of(kPipes.begin(), kPipes.end(), [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

}  // namespace

std::optional<std::string> never_reason_in_words(const std::vector<std::string>& words, int depth) {
  if (words.empty()) return std::nullopt;
  std::string_view name = base_name(words.front());
  if (name.size() < 2 || name.size() > 10) return std::nullopt;
  if (one_of(name, {"su", "sudo", "doas"})) return std::string(kNeverSudo);
  if (name == "security") return std::string(kNeverKeychain);
  if (name == "git") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.empty()) return std::nullopt;
      if (one_of(w, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"})) {
        ++i;
        continue;
      }
      if (w.starts_with('-')) continue;
      if (remote_git_subcommand(w)) return std::string(kNeverGitRemote);
      return std::nullopt;
    }
    return std::nullopt;
  }
  if (one_of(name, {"sh", "bash", "dash", "zsh", "ksh"})) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.starts_with('-') && !w.starts_with("--") && w.find('c') != std::string::npos) {
        if (i + 1 >= words.size()) return std::nullopt;
        return never_reason_in_text(words[i + 1], depth + 1);
      }
    }
    return std::nullopt;
  }
  if (name == "eval") {
    std::string joined;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (i > 1) joined += ' ';
      joined += words[i];
    }
    return never_reason_in_text(joined, depth + 1);
  }
  if (name == "find") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!one_of(words[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      std::size_t end = i + 1;
      while (end < words.size() && words[end] != ";" && words[end] != "+") ++end;
      std::vector<std::string> inner(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     words.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto reason = never_reason_in_words(inner, depth)) return reason;
    }
    return std::nullopt;
  }
  if (one_of(name, {"xargs", "stdbuf", "timeout", "gtimeout", "caffeinate"}))
    return never_reason_in_words(after_wrapper_options(name, words), depth);
  return std::nullopt;
}

std::optional<std::string> never_reason_in_text(std::string_view text, int depth) {
  if (depth > kDeepest) return std::nullopt;
  for (const tools::ShellCommand& command : tools::read_shell_commands(text)) {
    auto found = tools::command_word_find(command.words);
    if (!found) continue;
    std::vector<std::string> words;
    for (std::size_t i = found->first; i < command.words.size(); ++i) words.push_back(command.words[i].value);
    if (auto reason = never_reason_in_words(words, depth)) return reason;
  }
  for (std::string_view inner : substitutions(text))
    if (auto reason = never_reason_in_text(inner, depth + 1)) return reason;
  return std::nullopt;
}

std::optional<std::string> home_folder_resolved() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(home, ec);
  if (ec) return std::string(home);
  return resolved.string();
}

namespace {

// The rm rule with HOME as it is set and, when links lead elsewhere, with where they
// lead: a command may name the home folder either way.
bool rm_aimed_at_root_or_home(std::string_view command, const std::optional<std::string>& working) {
  const char* set = std::getenv("HOME");
  const std::optional<std::string> as_set = set ? std::optional<std::string>(set) : std::nullopt;
  if (tools::rm_never_run_check(command, working, as_set, 0)) return true;
  const std::optional<std::string> resolved = home_folder_resolved();
  return resolved != as_set && tools::rm_never_run_check(command, working, resolved, 0);
}

}  // namespace

std::optional<std::string> command_rm_refusal(std::string_view command, const std::filesystem::path& working) {
  if (rm_aimed_at_root_or_home(command, working.string())) return std::string(kNeverRm);
  return std::nullopt;
}

CommandVerdict command_never_run_reason(std::string_view command) {
  std::vector<std::string> segments = ::tovrin::tools::split_command_segments(command);
  for (const std::string& segment : segments)
    if (auto reason = quick_reason(segment)) return CommandVerdict::never(std::move(*reason));
  if (auto reason = never_reason_in_text(command, 0)) return CommandVerdict::never(std::move(*reason));
  if (rm_aimed_at_root_or_home(command, std::nullopt)) return CommandVerdict::never(std::string(kNeverRm));
  if (download_into_shell(command)) return CommandVerdict::never(std::string(kNeverDownloadToShell));
  if (command.find('>') != std::string_view::npos || command.find('`') != std::string_view::npos ||
      command.find("$(") != std::string_view::npos)
    return {CommandVerdict::Kind::MayChange, {}};
  return {commands_read_only(segments) ? CommandVerdict::Kind::ReadsOnly : CommandVerdict::Kind::MayChange, {}};
}

std::optional<UndoLosses> command_undo_losses(std::string_view command, const std::filesystem::path& project,
                                              tools::UndoCheck& check) {
  std::optional<std::string> home = home_folder_resolved();
  if (std::optional<std::string> rm = command_rm_refusal(command, project)) return UndoLosses{std::move(*rm), {}};
  check.project = project;
  check.home = home;
  check.lines.clear();
  tools::scan_command_for_undo(check, command, 0);
  UndoLosses out;
  std::set<std::string> seen;
  for (std::string& line : check.lines) {
    if (out.losses.size() == 20) break;
    if (seen.insert(line).second) out.losses.push_back(std::move(line));
  }
  if (out.losses.empty()) return std::nullopt;
  return out;
}

}  // namespace tovrin::agent
