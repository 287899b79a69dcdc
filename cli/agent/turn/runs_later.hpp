// What the task's work did to the files that decide what runs later, outside
// the sandbox and as the person: each change against the snapshot taken at the
// task's start, with who runs the file, the package keys and dependencies it
// touched, its lines, and whether an added line holds what the never list
// refuses; and the changes not told yet, each told once per state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/permissions/line_changes.hpp"
#include "cli/agent/permissions/manifests.hpp"
#include "cli/agent/permissions/run_scan.hpp"
#include "network/rings-core/small_records.hpp"

namespace tovrin::agent {

/// A dependency change's look-alike: the warning the person reads ("{name} is
/// one letter from {other}, which is downloaded far more. Is it the one you
/// meant?" and its kin) and the mark the cards write.
struct DependencyLookalike {
  permissions::LookalikeWarning warning;
  rings::Lookalike mark;
  std::string words() const { return permissions::lookalike_warning_text(warning); }
};

/// One change of a run file.
struct RunFileChange {
  std::string path;    // the key, or "git's core.hooksPath"
  std::string status;  // "new", "changed" or "gone"
  std::string reason;  // who runs it
  std::vector<std::string> package_keys;
  std::vector<permissions::DependencyChange> dependencies;
  std::vector<permissions::DiffLine> lines;
  // By index of `dependencies`: the look-alike of one whose registry name is
  // new or different and looks like a much more downloaded package's.
  std::vector<std::optional<DependencyLookalike>> lookalikes;
  std::optional<std::string> never_reason;
  bool texts_missing = false;
};

/// The look-alike of each dependency change of a manifest (by index), for a
/// change whose registry name is new or different and resembles a much more
/// downloaded package; none for the others and for a file of no registry.
/// Declared here, defined with the look-alike lists (runner). Pure apart from
/// building those lists once.
std::vector<std::optional<DependencyLookalike>> dependency_lookalikes(
    std::string_view file_name, std::string_view old_text, std::string_view new_text,
    const std::vector<permissions::DependencyChange>& changes);

/// What a told change adds to the telling: one line for each look-alike among
/// its dependencies, "{path} now names {name}: {words}", followed by the
/// change's lines that hold the name ("  {number} {mark} {text}"). Pure.
std::vector<std::string> run_file_lookalike_notes(const RunFileChange& change);

/// The pseudo-path of a change of git's core.hooksPath.
inline constexpr std::string_view kHooksPathChange = "git's core.hooksPath";

/// One change: status, reason, package keys, dependencies, lines and the never
/// list's words for the added lines (of the new text when the texts weren't kept). Pure.
RunFileChange run_file_change(std::string_view key, const permissions::RunFile* old_file,
                              const permissions::RunFile* new_file);

/// The never list's words for something a line of the text would run: a
/// Makefile recipe without its '@', '-' or '+', a key's value ("run: …"), a
/// quoted stretch; none when it refuses nothing. Pure.
std::optional<std::string> never_list_in_added_lines(std::string_view text);

/// Whether a one-line summary of a change names this package key: the four
/// dependency keys are left out when the change lists dependencies. Pure.
bool summary_key_kept(std::string_view key, const std::vector<permissions::DependencyChange>& dependencies);

/// "{path}: {never words}" of the first change whose added lines hold what the
/// never list refuses; none when no change does. Pure.
std::optional<std::string> runs_later_first_note(const std::vector<RunFileChange>& changes);

/// The words of one dependency change: "NAME from OLD to NEW", "NAME NEW
/// added", "NAME OLD taken out", or the name alone. Pure.
std::string changed_entry_text(const permissions::DependencyChange& change);

/// One line of what changed in a run file, for the cards and the editor: each
/// dependency change in order, then the package keys `summary_key_kept` keeps,
/// joined with ", " and followed by " changed"; the parts joined with "; ". A
/// change without parts is told by its status word. Pure.
std::string changed_files_summary(const RunFileChange& change);

/// A fresh scan of the snapshot's folder (with the hooks folder in effect
/// now) and the core.hooksPath of now. Runs git, which `stopped` ends: blocking.
struct RunFilesNow {
  permissions::RunFileScan scan;
  std::optional<std::string> hooks_path;
};
RunFilesNow run_files_now(const permissions::RunFilesSnapshot& snapshot, const std::function<bool()>& stopped = {});

/// The changes since the snapshot, in order: core.hooksPath first, then each
/// key of the new scan (changed or new), then each key gone. Pure.
std::vector<RunFileChange> runs_later_find(const permissions::RunFilesSnapshot& snapshot, const RunFilesNow& now);

/// The changes since the snapshot as the folder stands now: a fresh scan and
/// core.hooksPath read again. Never fails. Runs git, which `stopped` ends: blocking.
std::vector<RunFileChange> runs_later_check(const permissions::RunFilesSnapshot& snapshot,
                                            const std::function<bool()>& stopped = {});

/// The signed line "core.hooksPath = {value}" (trailing carriage returns
/// dropped); none without a value. Pure.
std::optional<permissions::DiffLine> runs_later_hooks_line(char sign, const std::optional<std::string>& value);

/// Each change not told before, marking each as told. Scans the folder: blocking.
std::vector<RunFileChange> run_files_unnoted_changes(permissions::RunFilesSnapshot& snapshot);

}  // namespace tovrin::agent
