// A task's pull request: the plan gathered from git and the task (branch,
// remote, head, base, the commits it carries), the draft file the person may
// edit, and opening it: the push as the person, then gh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/commit/words.hpp"
#include "cli/agent/turn/runs_later.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::commit {

struct PrFacts {
  std::string first_paragraph;
  std::string name;
  std::string model;
  std::uint64_t spent_micro_credits = 0;
  std::uint32_t steps = 0;
};

struct PrCommit {
  std::string hash, subject;
  bool operator==(const PrCommit&) const = default;
};

struct PrRemote {
  std::string name;
  std::string address;  // the push address without user or password
  std::optional<std::string> github;
};

struct PrPlan {
  std::string title, body, branch, base, head;
  std::vector<PrCommit> commits;  // newest first, at most 50
  std::vector<HookSummary> hooks;  // the pre-push hooks git would run
  std::vector<std::string> uncommitted;
  std::optional<PrRemote> remote;
  std::optional<std::string> gh;
  std::uint64_t ahead = 0;
  bool has_upstream = false;
};

/// The address without a user or password before its host, and without a
/// bare trailing "/"; an scp-like address unchanged. Pure.
std::string remote_address_without_user(std::string_view address);
/// The repository's page on GitHub for a remote's address, or none. Pure.
std::optional<std::string> github_repo_address(std::string_view address);

/// Those of `paths` that git still reports as changed, in order. Blocks (git,
/// which `stopped` ends).
std::vector<std::string> uncommitted_paths(const std::filesystem::path& folder, const std::vector<std::string>& paths,
                                           const std::function<bool()>& stopped = {});

/// The plan, or the one message for the person when there's nothing to push
/// from or for. Contacts no remote. Blocks (git, which `stopped` ends; a git
/// ended so gives no answer, so the caller asks `stopped` before the plan's words).
std::variant<PrPlan, std::string> pr_plan(const std::filesystem::path& folder, const PrFacts& facts,
                                          const std::vector<std::string>& changed, std::optional<std::string> gh,
                                          const std::function<bool()>& stopped = {});

/// The first paragraph of the person's first message in the task, or none.
std::optional<std::string> task_request_first_paragraph(const TurnState& state);
/// The paths of the task's changed files, in their sorted order.
std::vector<std::string> task_changed_paths(const TurnState& state);


/// The plan for the task as it stands. Blocks (git, which `stopped` ends).
std::variant<PrPlan, std::string> pr_plan_for_task(const TurnState& state, const std::function<bool()>& stopped = {});

/// The note line that opens every draft.
inline constexpr std::string_view kPrDraftNote =
    "<!-- The pull request tovrin code opens once you say yes: the first line is its title, and the rest its body. "
    "Change them as you like, save, and close your editor. -->";

/// Where the task's draft lives: "plans/{id}-pull-request.md" beside the
/// task's record, else "pull-request.md" in the task's scratch folder.
std::filesystem::path pr_draft_path(const TurnState& state);
/// Writes the draft (folders 0700, the file 0600, whole); the text written.
Result<std::string> pr_draft_write(const std::filesystem::path& path, std::string_view title, std::string_view body);
/// The title and body of a draft, or none when it can't be read or has no title.
std::optional<std::pair<std::string, std::string>> pr_draft_read(const std::filesystem::path& path);

struct PrDraft {
  PrPlan plan;
  std::filesystem::path path;
  std::vector<RunFileChange> findings;
  std::optional<std::string> never;
};

/// /pr: the plan, the person's own edits of an earlier draft kept, `words` as
/// the title when given, the draft written, and what changed of the files that
/// decide what runs; or the message for the person. Blocks (git, the file).
std::variant<PrDraft, std::string> pr_draft_edit(TurnState& state, std::optional<std::string> words);

/// The person's yes to the push.
struct PrYes {
  std::vector<std::string> shown;  // the titles of the findings the offer showed
  bool with_hooks = false;
};

struct PrCommandOutput {
  std::string out, err;
  bool exited = false;
  std::uint8_t code = 0;
};

/// Runs `program` in `folder` without a prompt for a password or a choice,
/// within 120 s and `stop`: its output, or "{name} couldn't start: …", "you
/// stopped {name}", "{name} took more than 120 s, so it was stopped".
Task<std::variant<PrCommandOutput, std::string>> pr_command_run(std::string program, std::vector<std::string> args,
                                                                std::filesystem::path folder, StopSignal stop);

/// The last three non-blank lines of a text, joined with spaces. Pure.
std::string output_tail(std::string_view text);
/// How to open the pull request by hand. Pure.
std::string pr_open_hint(const PrPlan& plan);
/// Why it wasn't opened: no remote, or no gh. Pure.
std::string pr_not_opened_text(const PrPlan& plan);

/// The git arguments of the push. Pure.
std::vector<std::string> pr_push_arguments(const PrPlan& plan, bool with_hooks);

struct PrPushed {
  std::string pushed, title;
  std::optional<std::string> address, note;
  bool with_hooks = false;
};
/// What opening a pull request ends with: pushed, or the one message when
/// nothing was pushed.
using PrOutcome = std::variant<PrPushed, std::string>;

/// Opens the pull request after the person's yes: checks the files that
/// decide what runs again, reads the draft, plans again, pushes and runs gh.
/// The pushed outcome, or the one message when nothing was pushed.
Task<PrOutcome> pr_open(TurnState& state, PrYes yes, StopSignal stop);

}  // namespace tovrin::agent::commit
