// Facts a turn gives with the person's message: today's date, the project's
// branch and how many files have changes; whether the model reads pictures;
// and the background checkpoints a resumed task notes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"

namespace tovrin::agent {

/// How long each program the git facts run may take.
inline constexpr std::chrono::milliseconds kGitFactsLimit{10'000};

/// git's standard output for `first second` in `folder`, decoded as UTF-8 with
/// invalid sequences replaced; nothing when git can't start, fails, passes the
/// time limit or the stop is asked. git runs without optional locks, with its
/// file-system monitor and hooks off. Blocks.
std::optional<std::string> git_output(const std::filesystem::path& folder, std::string_view first,
                                      std::string_view second, const std::function<bool()>& stopped = {});

/// "({date}, branch {branch}, {n} {file|files} with changes)": the date from
/// `date +%Y-%m-%d`, the branch left out when git names none, the count left
/// out when git can't tell; "({date})" outside a repository. Never fails. Blocks.
std::string prompt_git_facts_blocking(const std::filesystem::path& folder, const std::function<bool()>& stopped = {});

/// `prompt_git_facts_blocking` on the blocking pool; the person's stop ends the
/// programs it runs (what they gave so far is left out).
Task<std::string> prompt_git_facts(std::filesystem::path folder, StopSignal stop);

/// False for a model whose name or normalised family holds "gpt-oss"; else the
/// model's own answer.
bool model_reads_pictures(std::string_view model, const std::optional<std::string>& family, bool answer);

/// Adds a "checkpoint" record's "after" to `taken` when its "background" is
/// true and "after" is a string; otherwise does nothing.
void checkpoint_background_note(std::set<std::string>& taken, const json::Json& record);

}  // namespace tovrin::agent
