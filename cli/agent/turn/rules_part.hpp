// The rules files of a task: what the reading of the rules files gives (the
// joined text within 2,000 tokens, the files met, the path rules that go with
// the files they name), the part of the task's state that keeps them, and the
// path rules read with a tool call. The reading itself is defined in
// cli/agent/rules_files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/permissions/glob.hpp"

namespace tovrin::agent {

struct TurnState;

inline constexpr std::uint64_t kRulesBudgetTokens = 2000;

/// A rules file that goes only with the files its globs name.
struct PathRule {
  std::string name;              // as the person sees it
  std::filesystem::path base_folder;  // the folder its globs are relative to
  std::vector<std::string> globs;
  std::string text;  // a blank line, its heading, its rules (and its imports)
  std::vector<permissions::PathGlob> matcher;  // empty: none of the globs compiled, it never matches
  std::uint64_t tokens = 0;
  /// Whether a path relative to `folder` is one the rule names.
  bool matches(std::string_view relative) const;
};

/// How a rules file was met.
enum class RulesFileKind : std::uint8_t { ordinary, personal_local, scoped, imported };
enum class RulesFileStatus : std::uint8_t { read, listed, cut, left_out, scoped, waiting_trust, missing, not_read };

struct RulesFile {
  std::filesystem::path path;
  std::string name;
  RulesFileKind kind = RulesFileKind::ordinary;
  RulesFileStatus status = RulesFileStatus::read;
  std::string reason;  // why it wasn't read
  std::uint64_t tokens = 0;
  bool from_home = false;
  std::vector<std::string> globs;          // a scoped file's
  std::optional<std::string> imported_by;  // an imported file's importer
  bool outside = false;                    // an import from outside the project
};

/// What the reading of a folder's rules files gives.
struct RulesText {
  std::optional<std::string> text;
  std::uint64_t tokens = 0;
  std::optional<std::string> cut_note;
  std::vector<RulesFile> files;
  std::vector<PathRule> scoped_rules;
  std::vector<std::string> notes;
};

/// Whether the person trusts a file outside the project that a project's rules
/// file imports: its path as resolved and made canonical.
using RulesImportQuestion = std::function<bool(const std::filesystem::path& resolved, const std::filesystem::path& canonical)>;

/// Reads the rules files for `folder`: the person's in `home` and, when
/// `project_trusted`, the project's from its top down to the folder, nearest
/// last, joined within 2,000 tokens. Never fails. Blocking. Defined in
/// cli/agent/rules_files.
RulesText rules_files_read(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home,
                           bool project_trusted, const RulesImportQuestion& question);

/// The part of a task's state the rules files keep.
struct RulesState {
  std::vector<PathRule> path_rules;
  std::uint64_t rules_tokens = 0;  // what the rules read at the start take
  std::map<std::string, std::pair<std::string, std::uint64_t>> path_rules_sent;  // name: call id, tokens
  std::set<std::string> path_rules_noted;
  std::vector<std::string> recent_files;  // at most 20, oldest first
  std::vector<RulesFile> files;           // the files met by the last reading
  /// Whether the task may use the project's own rules files: every project
  /// file that runs code is pinned. Set at the task's start.
  bool project_trusted = false;
  RulesImportQuestion import_question;
};

inline constexpr std::size_t kRecentFiles = 20;

/// The paths a call names for its path rules: a read's "path" and "paths"
/// whatever came of it; a write's or edit's "path" and an apply_patch's files
/// only when it succeeded.
std::vector<std::string> tool_call_paths(std::string_view tool, const json::Json& arguments, bool succeeded);
/// The text whole when its tokens fit the budget, cut with " …" when the
/// budget is 60 or more, else nothing.
std::optional<std::string> fit_rules_text(std::string_view text, std::uint64_t budget);
/// Whether the rule went with a result that is still in the conversation, not cleared.
bool path_rule_in_context(const TurnState& state, std::string_view name);
/// The tokens of the path rules that went with results still in the conversation.
std::uint64_t path_rules_tokens_sent(const TurnState& state);

/// After a tool call: keeps the files it changed as recent, and appends to
/// `result` the path rules that cover `files` (the paths the call named,
/// resolved to existing regular files) and that the model hasn't got, within
/// what is left of the 2,000 tokens; records "rule_read" and tells the person.
void read_rules_for_tool_call(TurnState& state, std::string_view call_id, const std::vector<std::string>& changed,
                              const std::vector<std::filesystem::path>& files, std::string& result);

}  // namespace tovrin::agent
