// What one simple command announces it does to files: overwrites and removals,
// moves and copies, find deletions, nested scripts and git commands that discard work.
#include <algorithm>

#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::tools {
namespace {

using Words = std::vector<ShellWord>;

std::string base_name(const std::string& v) {
  auto slash = v.rfind('/');
  return slash == std::string::npos ? v : v.substr(slash + 1);
}

bool is_cluster(const std::string& w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

std::optional<CommandEffect> sed_effect(const Words& args) {
  bool in_place = false;
  for (const auto& w : args) {
    // "--" ends the options: what came before it decides.
    if (w.value == "--") break;
    if (w.value.starts_with("--in-place")) in_place = true;
    else if (w.value.starts_with("--")) continue;
    else if (w.value.starts_with('-') && w.value.find('i') != std::string::npos) in_place = true;
  }
  if (!in_place) return std::nullopt;
  Words ops = option_operands(args, {"-e", "-f", "-l", "--expression", "--file", "--line-length"});
  std::erase_if(ops, [](const ShellWord& w) { return w.value.empty(); });
  bool script_given = option_present(args, 'e', "--expression") || option_present(args, 'f', "--file");
  if (!script_given && !ops.empty()) ops.erase(ops.begin());
  return Overwrites{std::move(ops), false};
}

// The folder of a joined "--target-directory=DIR" before "--", as a word of its own.
std::optional<ShellWord> joined_target_folder(const Words& args) {
  constexpr std::string_view kJoined = "--target-directory=";
  for (const auto& w : args) {
    if (w.value == "--") break;
    if (!w.value.starts_with(kJoined)) continue;
    ShellWord folder = w;
    folder.value = w.value.substr(kJoined.size());
    folder.raw = w.raw.starts_with(kJoined) ? w.raw.substr(kJoined.size()) : folder.value;
    folder.starts_with_tilde = false;  // the shell expands no "~" after "=" in an option
    return folder;
  }
  return std::nullopt;
}

std::optional<CommandEffect> move_copy_effect(const Words& args, bool is_move) {
  Words ops = option_operands(args, {"-t", "-S", "--target-directory", "--suffix"});
  MovesOrCopies m;
  // The folder comes after -t or --target-directory (taken as written, whatever it
  // looks like, as the option parser takes it), or joined to the long option; every
  // operand is then a source that leaves its place or is written over there.
  std::optional<ShellWord> folder = option_value(args, 't', "--target-directory");
  if (!folder) folder = joined_target_folder(args);
  if (folder) {
    m.target = std::move(*folder);
    m.sources = std::move(ops);
  } else if (ops.size() >= 2) {
    m.target = ops.back();
    ops.pop_back();
    m.sources = std::move(ops);
  } else {
    return std::nullopt;
  }
  m.target_may_be_folder = !option_present(args, 'T', "--no-target-directory");
  m.is_move = is_move;
  m.may_overwrite = !option_present(args, 'n', "--no-clobber");
  return m;
}

std::optional<CommandEffect> find_effect(const Words& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i].value;
    if (w == "-H" || w == "-L" || w == "-P" || w.starts_with("-O")) ++i;
    else if (w == "-D") i += 2;
    else break;
  }
  Words starts;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i].value;
    if (w.starts_with('-') || w == "!" || w == "(" || w == ")" || w == ",") break;
    starts.push_back(args[i]);
  }
  if (i >= args.size()) return std::nullopt;
  static const std::vector<std::string> deleters = {"rm", "mv", "rmdir", "shred", "unlink", "truncate"};
  for (; i < args.size(); ++i) {
    const std::string& w = args[i].value;
    if (w == "-delete") return FindDeletes{starts};
    if ((w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") && i + 1 < args.size() &&
        std::find(deleters.begin(), deleters.end(), base_name(args[i + 1].value)) != deleters.end())
      return FindDeletes{starts};
  }
  return std::nullopt;
}

std::optional<CommandEffect> xargs_effect(const Words& args) {
  static const std::vector<std::string> writers = {"rm", "mv", "cp", "tee", "rmdir", "shred", "unlink", "truncate"};
  for (const auto& w : args)
    if (std::find(writers.begin(), writers.end(), base_name(w.value)) != writers.end()) return CantTell{"xargs " + w.raw};
  return std::nullopt;
}

std::optional<CommandEffect> shell_c_effect(const Words& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].value;
    if (!is_cluster(w) || w.find('c') == std::string::npos) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    const ShellWord& script = args[i + 1];
    if (script.has_expansion) return CantTell{script.raw};
    return NestedScript{script.value};
  }
  return std::nullopt;
}

std::optional<CommandEffect> eval_effect(const Words& args) {
  if (args.empty()) return std::nullopt;
  std::vector<std::string> values, raws;
  bool expansion = false;
  for (const auto& w : args) {
    values.push_back(w.value);
    raws.push_back(w.raw);
    expansion |= w.has_expansion;
  }
  if (!expansion) return NestedScript{join(values, " ")};
  return CantTell{"eval " + join(raws, " ")};
}

Words operands_plain(const Words& args) { return option_operands(args, {}); }

}  // namespace

bool option_present(const Words& args, char letter, std::string_view long_name) {
  for (const auto& w : args) {
    if (w.value == "--") return false;
    if (w.value == long_name) return true;
    if (is_cluster(w.value) && w.value.find(letter, 1) != std::string::npos) return true;
  }
  return false;
}

Words option_operands(const Words& args, const std::vector<std::string_view>& value_options) {
  Words out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].value;
    if (w == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
      break;
    }
    if (w.empty() || !w.starts_with('-') || w == "-") out.push_back(args[i]);
    else if (std::find(value_options.begin(), value_options.end(), w) != value_options.end()) ++i;
  }
  return out;
}

std::optional<ShellWord> option_value(const Words& args, char letter, std::string_view long_name) {
  std::string short_name = std::string("-") + letter;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].value == "--") return std::nullopt;
    if (args[i].value == long_name || args[i].value == short_name)
      return i + 1 < args.size() ? std::optional<ShellWord>(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

// `git reset` discards the work tree's changes only with --hard.
bool words_have_hard(const Words& words) {
  return std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.value == "--hard"; });
}

// The revision `git reset --hard` goes back to when its words name none.
std::string default_revision() { return "HEAD"; }

// Where `git restore` takes its content from: -s/--source's value, else a --source=… word.
std::optional<std::string> restore_source_value(const Words& args) {
  if (auto s = option_value(args, 's', "--source")) return s->value;
  for (const ShellWord& a : args)
    if (a.value.starts_with("--source=")) return a.value.substr(9);
  return std::nullopt;
}

std::optional<CommandEffect> git_clean_effect(const Words& args, std::optional<ShellWord> work_folder) {
  GitClean g;
  g.work_folder = std::move(work_folder);
  bool after_dashes = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i].value;
    if (after_dashes || w.empty() || !w.starts_with('-')) {
      g.paths.push_back(args[i]);
    } else if (w == "--") {
      after_dashes = true;
    } else if (w == "--dry-run") {
      return std::nullopt;
    } else if (w == "--exclude" || w == "-e") {
      if (i + 1 < args.size()) g.extra_arguments.push_back("--exclude=" + args[++i].value);
    } else if (w.starts_with("--exclude=")) {
      g.extra_arguments.push_back("--exclude=" + w.substr(10));
    } else if (w.starts_with("--")) {
      continue;
    } else {
      for (std::size_t k = 1; k < w.size(); ++k) {
        char c = w[k];
        if (c == 'x' || c == 'X') {
          g.extra_arguments.push_back(std::string("-") + c);
          g.ignored_too = true;
        } else if (c == 'd') {
          g.extra_arguments.emplace_back("-d");
        } else if (c == 'e') {
          if (k + 1 < w.size()) g.extra_arguments.push_back("--exclude=" + w.substr(k + 1));
          else if (i + 1 < args.size()) g.extra_arguments.push_back("--exclude=" + args[++i].value);
          break;
        } else if (c == 'n') {
          return std::nullopt;
        }
      }
    }
  }
  return g;
}

std::optional<CommandEffect> git_effect(const Words& words) {
  std::optional<ShellWord> folder;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].value;
    if (w == "-C") {
      folder = i + 1 < words.size() ? std::optional<ShellWord>(words[i + 1]) : std::nullopt;
      ++i;
    } else if (w == "-c") {
      ++i;
    } else if (w.starts_with("--git-dir") || w.starts_with("--work-tree")) {
      return CantTell{"git " + words[i].raw};
    } else if (w.empty()) {
      return std::nullopt;
    } else if (!w.starts_with('-')) {
      break;
    }
  }
  if (i >= words.size()) return std::nullopt;
  const std::string sub = words[i].value;
  Words args(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
  if (sub == "checkout") {
    for (const auto& a : args)
      if (a.value == "-b" || a.value == "-B" || a.value == "-p" || a.value == "--patch" || a.value == "--orphan")
        return std::nullopt;
    auto dd = std::find_if(args.begin(), args.end(), [](const ShellWord& a) { return a.value == "--"; });
    if (dd != args.end()) {
      Words before(args.begin(), dd);
      Words ops = operands_plain(before);
      GitDiscards g;
      if (!ops.empty()) g.source = ops.front().value;
      g.paths.assign(dd + 1, args.end());
      g.work_folder = folder;
      return g;
    }
    return GitCheckout{operands_plain(args), folder};
  }
  if (sub == "restore") {
    if (option_present(args, 'p', "--patch")) return std::nullopt;
    if (option_present(args, 'S', "--staged") && !option_present(args, 'W', "--worktree")) return std::nullopt;
    GitDiscards g;
    g.source = restore_source_value(args);
    g.paths = option_operands(args, {"-s", "--source"});
    g.work_folder = folder;
    return g;
  }
  if (sub == "reset") {
    if (!words_have_hard(args)) return std::nullopt;
    Words ops = operands_plain(args);
    GitDiscards g;
    g.source = ops.empty() ? default_revision() : ops.front().value;
    g.work_folder = folder;
    return g;
  }
  if (sub == "clean") return git_clean_effect(args, folder);
  return std::nullopt;
}

// Appends a simple command's own effect (a git one among them) when there is one.
void undo_push_effect(std::vector<CommandEffect>& effects, std::optional<CommandEffect> effect) {
  if (effect) effects.push_back(std::move(*effect));
}

std::vector<CommandEffect> command_effects(const ShellCommand& command) {
  std::vector<CommandEffect> out;
  if (!command.writes.empty()) out.push_back(Overwrites{command.writes, false});
  auto found = command_word_find(command.words);
  if (!found) return out;
  const std::string& p = found->second;
  Words args(command.words.begin() + static_cast<std::ptrdiff_t>(found->first + 1), command.words.end());
  std::optional<CommandEffect> e;
  if (p == "rm") e = Overwrites{operands_plain(args), true};
  else if (p == "rmdir" || p == "unlink") e = Overwrites{operands_plain(args), false};
  else if (p == "tee") {
    if (!option_present(args, 'a', "--append")) e = Overwrites{operands_plain(args), false};
  } else if (p == "truncate") e = Overwrites{option_operands(args, {"-s", "-r", "--size", "--reference"}), false};
  else if (p == "shred") e = Overwrites{option_operands(args, {"-n", "-s", "--iterations", "--size"}), false};
  else if (p == "sed") e = sed_effect(args);
  else if (p == "mv" || p == "cp") e = move_copy_effect(args, p == "mv");
  else if (p == "find") e = find_effect(args);
  else if (p == "xargs") e = xargs_effect(args);
  else if (p == "sh" || p == "bash" || p == "dash" || p == "zsh" || p == "ksh") e = shell_c_effect(args);
  else if (p == "eval") e = eval_effect(args);
  else if (p == "git") e = git_effect(args);
  undo_push_effect(out, std::move(e));
  return out;
}

}  // namespace tovrin::tools
