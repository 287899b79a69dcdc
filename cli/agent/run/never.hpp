// The never list: commands the agent never runs (raising privileges, git that talks
// to a remote, the macOS Keychain, rm aimed at / or the home folder, a download piped
// into a shell), and the three answers about a command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/run/output.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::tools {
struct UndoCheck;
}

namespace tovrin::agent {

/// The answer about a command line.
struct CommandVerdict {
  enum class Kind { Never, MayChange, ReadsOnly };
  Kind kind = Kind::MayChange;
  std::string reason;  // for Never only: one of the never list's fixed texts

  static CommandVerdict never(std::string reason) { return {Kind::Never, std::move(reason)}; }
  bool is_never() const { return kind == Kind::Never; }
};

inline constexpr std::string_view kNeverSudo = "sudo and su are never run";
inline constexpr std::string_view kNeverGitRemote = "git commands that talk to a remote are never run";
inline constexpr std::string_view kNeverKeychain = "the rozadu never reads the Keychain";
inline constexpr std::string_view kNeverRm = tools::kRmNeverRunReason;
inline constexpr std::string_view kNeverDownloadToShell = "a download piped into a shell is never run";

/// Reads a command line without running it: never run (with its reason), may change
/// files, or reads only. The home folder for the rm rule comes from HOME. Pure apart
/// from resolving HOME and expanding globs of rm's targets; any thread.
CommandVerdict command_never_run_reason(std::string_view command);
/// The deep reading of one text at a depth (0 to 4 are read; deeper texts are not).
std::optional<std::string> never_reason_in_text(std::string_view text, int depth);
/// The words of one simple command, from its command word on, quotes removed.
std::optional<std::string> never_reason_in_words(const std::vector<std::string>& words, int depth);

/// HOME with links resolved; HOME as set when that fails; nothing when unset.
std::optional<std::string> home_folder_resolved();

/// The rm rule with the command's working folder known: the gate's refusal of an rm
/// (or a find that deletes) aimed at /, the home folder or a folder that holds it,
/// also by a relative path ("rm -rf .." one folder below home). The reason, or nothing.
std::optional<std::string> command_rm_refusal(std::string_view command, const std::filesystem::path& working);

/// What a command would delete or overwrite that undo cannot bring back: the rm
/// reason alone when the rm rule fires, else at most 20 distinct texts (first
/// occurrences kept), or nothing. `check` is the gate's undo context; runs git.
struct UndoLosses {
  std::optional<std::string> rm_reason;
  std::vector<std::string> losses;
};
std::optional<UndoLosses> command_undo_losses(std::string_view command, const std::filesystem::path& project,
                                              tools::UndoCheck& check);

// `last_output_line`, the last line of a command's output worth showing, is in
// output.hpp beside the live view that shows it.

}  // namespace tovrin::agent
