// The texts of committing a task's work: the subject line made from a text,
// the verification instruction and its verdict, the tail a card shows, the
// hooks git would run as the person, and the credits and model words of a body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/runs_later.hpp"

namespace tovrin::agent::commit {

/// A short subject line (at most 72 characters, never empty) from the first
/// non-blank line of `text`, cut at its first clause break past byte 12. Pure.
std::string commit_message_build(std::string_view text);

/// The instruction that has the model use the project's `skill` and end with
/// a "verify: passed" or "verify: failed" line. Pure.
std::string verify_prompt(std::string_view skill);

/// None when the skill passed; otherwise why not ("it said it failed", "it
/// didn't say whether it passed", "it didn't finish: …"). Pure.
std::optional<std::string> verify_verdict(TaskOutcome outcome, std::string_view answer);

/// The answer's last six lines, at most 600 characters ("…" before a cut). Pure.
std::string answer_tail(std::string_view answer);


/// One hook git would run: its path as shown and what it runs, in one line.
struct HookSummary {
  std::string path;
  std::string summary;
  bool operator==(const HookSummary&) const = default;
};

/// The hooks of `names` (in that order) that git would run in `folder`, each
/// with what it runs; husky's layout read through to its scripts. Never
/// fails: an empty list when git can't name the hooks folder. Blocks (git,
/// which `stopped` ends).
std::vector<HookSummary> git_hooks_summary(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                           const std::function<bool()>& stopped = {});

/// The summary of one hook script's bytes: its commands joined with "; "
/// (comments and husky's own lines left out), "nothing", or "a program". Pure.
std::string hook_script_summary(std::string_view bytes);

/// The model's short name: after its last "/", before its first ":", without
/// trailing "-GGUF". Pure.
std::string model_short_name(std::string_view model);


/// The lines of a text split at line feeds, each without its final carriage
/// return (the last line's too); a line feed at the very end makes no empty
/// last line. Pure.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace tovrin::agent::commit
