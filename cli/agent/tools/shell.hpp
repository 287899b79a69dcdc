// Reading a shell command line without running it: its simple commands, their
// words, the files they write and read by redirection; the effects each command
// announces on files; the paths its words name; and the rule that never lets rm
// aim at the root or the home folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/agent/tools/git_run.hpp"

namespace tovrin::tools {

struct ShellWord {
  std::string value;  // quotes removed, escapes resolved, expansions kept as written
  std::string raw;    // exactly as written
  bool has_expansion = false;
  bool has_glob = false;
  bool starts_with_tilde = false;
};

struct ShellCommand {
  std::vector<ShellWord> words;
  std::vector<ShellWord> writes;  // truncating output redirections
  std::vector<ShellWord> reads;   // plain input redirections
  std::vector<ShellWord> other_redirections;  // appends, here-strings, descriptor copies and the like
};

/// The simple commands of a command line; never fails. Pure.
std::vector<ShellCommand> read_shell_commands(std::string_view text);
/// The expansion starting at `index` ($ or backquote) and the index after it.
std::pair<std::u32string, std::size_t> expansion_extent(const std::u32string& chars, std::size_t index);
/// The index and base name of the word naming the program, or nothing.
std::optional<std::pair<std::size_t, std::string>> command_word_find(const std::vector<ShellWord>& words);

struct Overwrites {
  std::vector<ShellWord> paths;
  bool by_rm = false;
};
struct MovesOrCopies {
  std::vector<ShellWord> sources;
  ShellWord target;
  bool target_may_be_folder = true;
  bool is_move = false;
  bool may_overwrite = true;
};
struct FindDeletes {
  std::vector<ShellWord> start_paths;
};
struct CantTell {
  std::string text;
};
struct NestedScript {
  std::string text;
};
struct GitClean {
  std::vector<std::string> extra_arguments;
  std::vector<ShellWord> paths;
  std::optional<ShellWord> work_folder;
  bool ignored_too = false;
};
struct GitDiscards {
  std::vector<ShellWord> paths;
  std::optional<std::string> source;
  std::optional<ShellWord> work_folder;
};
struct GitCheckout {
  std::vector<ShellWord> words;
  std::optional<ShellWord> work_folder;
};
using CommandEffect =
    std::variant<Overwrites, MovesOrCopies, FindDeletes, CantTell, NestedScript, GitClean, GitDiscards, GitCheckout>;

/// At most two effects: the redirections' first, then the program's own. Pure.
std::vector<CommandEffect> command_effects(const ShellCommand& command);
/// Appends a simple command's own effect to its effects when there is one.
void undo_push_effect(std::vector<CommandEffect>& effects, std::optional<CommandEffect> effect);
/// The effect of a git command, given the words after `git`.
std::optional<CommandEffect> git_effect(const std::vector<ShellWord>& words);
std::optional<CommandEffect> git_clean_effect(const std::vector<ShellWord>& words, std::optional<ShellWord> work_folder);
bool option_present(const std::vector<ShellWord>& args, char letter, std::string_view long_name);
std::vector<ShellWord> option_operands(const std::vector<ShellWord>& args, const std::vector<std::string_view>& value_options);
std::optional<ShellWord> option_value(const std::vector<ShellWord>& args, char letter, std::string_view long_name);
/// Whether one of the words is exactly "--hard" (`git reset` discards changes only then).
bool words_have_hard(const std::vector<ShellWord>& words);
/// "HEAD": the revision of `git reset --hard` when its words name none.
std::string default_revision();
/// The source of `git restore`: the value of -s or --source, else the rest of a "--source=" word.
std::optional<std::string> restore_source_value(const std::vector<ShellWord>& args);

/// The absolute path a word names, when it can be told without running anything.
std::optional<std::string> word_path(const ShellWord& word, const std::optional<std::string>& working,
                                     const std::optional<std::string>& home);
/// "." dropped, ".." removing the component before it; nothing on disk consulted.
std::string path_normalise(std::string_view path);
/// Existing paths matching a glob pattern (at most 10,000 kept at each step).
std::vector<std::string> glob_expand(std::string_view pattern);
/// The leading components without glob characters, joined.
std::string glob_literal_prefix(std::string_view pattern);
bool is_root_or_home(std::string_view path, bool has_glob, const std::optional<std::string>& home);
/// The rm rule's reason, the never list's words for it.
inline constexpr std::string_view kRmNeverRunReason = "rm aimed at / or your home folder is never run";
/// `kRmNeverRunReason` when the line deletes the root, the home folder or a folder
/// holding it; nothing otherwise.
std::optional<std::string> rm_never_run_check(std::string_view command, const std::optional<std::string>& working,
                                              const std::optional<std::string>& home, int depth);

/// The folder a git command's -C names, accepted only when it lies inside one of
/// `allowed` (the project and the folders added to the task).
std::optional<std::string> git_work_folder_inside(const ShellWord& word, const std::optional<std::string>& working,
                                                  const std::optional<std::string>& home,
                                                  const std::vector<std::filesystem::path>& allowed);
/// git's standard output with fixed settings (no fsmonitor, names unquoted, its
/// words untranslated for the callers that read them), as git wrote its bytes,
/// when it exits with status 0 within `limits` (60 s and no stop unless given).
/// Blocks.
std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const ChildLimits& limits = ChildLimits{std::chrono::seconds(60), {}});

/// The simple commands of a line, split at ";", line feeds, "|", "||", "&" and
/// "&&" outside quotes (a backslash outside single quotes keeps the next
/// character, as the shell reads it); each trimmed, empty ones dropped.
std::vector<std::string> split_command_segments(std::string_view line);

}  // namespace tovrin::tools
