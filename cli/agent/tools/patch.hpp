// The apply_patch envelope: reading a patch into file operations, placing its
// hunks in a file's text (loosely where the model copied loosely), and the tool's run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {

struct HunkLine {
  enum class Kind { Context, Removed, Added };
  Kind kind = Kind::Context;
  std::string text;
};

struct Hunk {
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  std::vector<HunkLine> lines;
  std::optional<std::string> anchor;
  bool end_of_file = false;
};

struct PatchAdd {
  std::string path;
  std::vector<std::string> lines;
};
struct PatchDelete {
  std::string path;
};
struct PatchUpdate {
  std::string path;
  std::optional<std::string> move_to;
  std::vector<Hunk> hunks;
};
using PatchOp = std::variant<PatchAdd, PatchDelete, PatchUpdate>;

/// The patch's operations in order, or the message naming its first problem. Pure.
std::variant<std::vector<PatchOp>, std::string> parse_patch(std::string_view text);

/// The files an apply_patch input names, in patch order (a move's target after
/// its source); none when it doesn't read as a patch. Pure.
std::vector<std::string> patch_file_paths(std::string_view patch);

struct Applied {
  std::string text;
  std::vector<std::string> notes;
};

/// The file's new text with every hunk placed, or the message for the first
/// hunk that can't be. Hunks are written in file order. Pure.
std::variant<Applied, std::string> apply_hunks(std::string_view text, const std::vector<Hunk>& hunks);

/// The same, the new text told as spans of `text` and the hunks' words (see
/// TextPlan), for writing a large file without making its new text whole.
struct PlannedPatch {
  TextPlan plan;
  std::vector<std::string> notes;
};
std::variant<PlannedPatch, std::string> plan_hunks(std::string_view text, const std::vector<Hunk>& hunks);

/// Index where `pattern` stands in `file` at or after `from` under the four line
/// rules (exact, trailing space, both ends, folded punctuation), each rule over
/// every place before the next; with `end_of_file` the last place is tried first.
/// `folded`, when given, keeps the file's folded lines from one search of the same
/// file to the next (filled on the first need). Pure.
std::optional<std::size_t> find_lines(const std::vector<std::string_view>& file, const std::vector<std::string>& pattern,
                                      std::size_t from, bool end_of_file, std::vector<std::string>* folded = nullptr);
/// Index of the file line from `start` most like `target` (at least 0.75), or nothing.
std::optional<std::size_t> closest_line(const std::vector<std::string_view>& file, std::string_view target,
                                        std::size_t start);
/// Whether two lines are equal once trimmed, with typographic spaces, dashes and quotes
/// read as their plain forms.
bool patch_lines_match(std::string_view a, std::string_view b);
/// Indexes in [first, end) whose hunk line differs from the file line at
/// offset + index, both trimmed and with typographic punctuation read as plain.
std::vector<std::size_t> hunk_mismatch_lines(const std::vector<std::string_view>& file,
                                             const std::vector<std::string>& hunk, std::size_t offset,
                                             std::size_t first, std::size_t end);
/// The first 120 characters (and "…" when longer), in quoted form.
std::string line_for_message(std::string_view line);

/// One file a patch would change: its path as the patch names it, its text
/// before (none for a file the patch adds, or the old path of a move's new
/// one) and after (none for a file it deletes or moves away).
struct PatchedFile {
  std::string path;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  bool operator==(const PatchedFile&) const = default;
};

/// The whole patch applied without writing, its files read from `folder`, in
/// the patch's order; it stops before a section that doesn't apply or a file
/// that isn't text (as the run would). Empty when the patch can't be read.
/// Blocking.
std::vector<PatchedFile> patch_new_contents(const fs::path& folder, std::string_view patch);

struct PatchRun {
  std::string text;
  std::string title;
  std::vector<FileChange> changes;
  bool ok = false;
};
/// The apply_patch tool: parses the patch in "input" (or "patch") and applies its
/// operations one after another inside the project, stopping at the first that
/// fails. Blocks on the file system.
PatchRun apply_patch_call_run(ToolContext& ctx, const nlohmann::json& arguments);

}  // namespace tovrin::tools
