// The task's state the file tools share, their reply type, and the path rules:
// resolving a model's path inside the project, .git and secret names, the seen
// table of what the model last read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/tools/file_checks.hpp"

namespace tovrin::tools {

namespace fs = std::filesystem;

using Digest = std::array<std::uint8_t, 32>;
/// SHA-256 of the bytes.
Digest sha256(std::string_view bytes);

struct Skill {
  std::string name;
  fs::path folder;
  std::optional<fs::path> main_file;
};

enum class PictureKind { Png, Jpeg, WebP, Gif };

struct Picture {
  std::string name;
  std::string bytes;
  std::string media_type;
  bool scaled = false;
  std::uint32_t unscaled_width = 0, unscaled_height = 0;
  std::uint32_t width = 0, height = 0;
  PictureKind format = PictureKind::Png;
};

/// Whether the model sees pictures, and where the task runs: `send` (a model
/// that reads pictures, on this computer), `ask_first` (one that reads them
/// elsewhere: the person is asked), `text_only` (the model reads text only) and
/// `not_public` (the public network takes no pictures).
enum class PictureRule { send, ask_first, text_only, not_public };

/// The read tool's view of a background command's output: given an id ("bgN"),
/// an optional first line and a number of lines, its text or nothing when no
/// command has the id. Provided by the command tools.
using BackgroundView =
    std::function<std::optional<std::string>(const std::string& id, std::optional<std::size_t> from, std::size_t lines)>;

/// The task's state the tools share; one per task and one per helper job. Owned
/// by its caller and used from one thread at a time.
struct ToolContext {
  fs::path project;                     // canonical
  std::vector<fs::path> added_folders;  // canonical
  std::map<fs::path, Digest> seen;
  // Paths whose entry in `seen` was made, changed or dropped since the task's
  // record last took them (the runner writes them with each call's result).
  std::set<fs::path> seen_unrecorded;
  std::set<fs::path> changed_paths;
  std::set<std::string> changed_names;
  bool yes_for_call = false;
  std::vector<Skill> skills;
  std::vector<Picture> pending_pictures;
  PictureRule picture_setting = PictureRule::send;
  std::map<std::uint32_t, std::string> kept_outputs;
  BackgroundView background_view;
  std::map<fs::path, std::uint32_t> failed_edit_counts;  // edits in a row that didn't match, by file
  std::set<fs::path> files_built_in_parts;              // written with append in this task
  std::set<std::pair<fs::path, std::size_t>> part_built_overwrite_warned;
};

struct PreviewLine {
  std::optional<std::size_t> line;
  std::string text;
  char mark = '+';
};

struct FileChange {
  std::string path;
  std::vector<PreviewLine> preview;
  std::size_t added = 0;
  std::size_t removed = 0;
  bool final = true;
  bool created = false;  // the file did not exist before
  std::optional<std::string> before;  // its text before the change, for the checks after it (files up to 2 MiB)
  // A file that was there but too large for `before` and is now within the limit:
  // the lines of its text now that the change touched.
  std::optional<LineRange> lines_changed;
};

/// The largest file whose earlier text a change keeps for the checks after it:
/// the largest file a language server is sent (`kLspLargestFile` is this figure).
inline constexpr std::size_t kBeforeTextLimit = 2 * 1024 * 1024;

/// What the checks after a change keep of a file that was there before it: its
/// earlier text up to kBeforeTextLimit; for a larger one, when the text now (in
/// `now`'s pieces) is within the limit, the lines it changed, so the file still
/// counts as edited rather than new.
void keep_earlier_text(FileChange& change, std::string_view earlier, const std::vector<std::string_view>& now);

struct ToolReply {
  std::string text;
  std::string summary;
  std::vector<FileChange> changes;
  bool ok = false;
  std::vector<std::string> read_paths;  // a read's paths, as given, whose own section was read
};

/// The agent's own phrases made the person's ("the rozadu" reads "tovrin code",
/// "by your notes" reads "by your memories", "share of the seeds" reads "share
/// of the credits"); other words, such as a server's own name, stay.
std::string rozadu_words_for_person(std::string_view text);
/// A text's first line: up to its first line feed, without a CR just before it;
/// the whole text when it has none.
std::string_view text_first_line(std::string_view text);
/// A reply of a plain message: its first line (in the person's words) as summary, not ok.
ToolReply first_line_reply(std::string text);
/// A command's output as it is, or "(no output yet)\n" when it is empty or blank.
std::string output_or_no_output_yet(std::string text);

/// The canonical path a model's path names inside the project or an added
/// folder, or the message for the model.
std::variant<fs::path, std::string> resolve_project_path(const ToolContext& ctx, std::string_view written);
/// True when the resolved path lies inside a .git folder.
bool path_in_git_folder(const ToolContext& ctx, const fs::path& resolved);
/// What an edit, a write or a patch of a path inside a .git folder answers.
inline constexpr std::string_view kGitFolderRefusal = "the rozadu doesn't change files inside .git";
/// What an edit, a write or a patch answers when the file on disk isn't the
/// content the model last saw: "{path} changed since you read it; read it again first".
std::string changed_since_read_words(std::string_view path);
/// True when the file name usually holds secrets (.env, keys, credentials, ...).
bool secret_file_name(const fs::path& path);
/// The first of a read call's paths that resolves inside the project and whose
/// file name usually holds secrets, as written; or nothing.
std::optional<std::string> first_secret_path(const std::vector<std::string>& paths, const ToolContext& ctx);
/// The path relative to the project when inside it, else whole.
std::string path_shown_in_project(const ToolContext& ctx, const fs::path& path);
/// Remembers the content as what the model last saw of `resolved`.
void note_file_seen(ToolContext& ctx, const fs::path& resolved, std::string_view content);
/// The same with the content's digest already made.
void note_file_digest(ToolContext& ctx, const fs::path& resolved, const Digest& digest);
/// Forgets what the model saw of `resolved` (the file went).
void forget_file_seen(ToolContext& ctx, const fs::path& resolved);
/// The changes to `seen` since the last call, as the record keeps them: the
/// path as the project shows it to the SHA-256 (hex) of the content seen, or
/// null for a path no longer seen; empties the list of unrecorded paths.
json::Json seen_changes_take(ToolContext& ctx);
/// Puts back what a reopened task's records say the model saw: each path of
/// `recorded` (relative ones under the project) with its digest. Pure but for `ctx`.
void seen_restore(ToolContext& ctx, const std::map<std::string, Digest>& recorded);
/// True when the model has seen `resolved` (the path has an entry).
bool file_seen(const ToolContext& ctx, const fs::path& resolved);
/// True when `bytes` are exactly what the model last saw of `resolved`
/// (`file_digest_as_seen` of their digest).
bool file_same_as_seen(const ToolContext& ctx, const fs::path& resolved, std::string_view bytes);
/// The same with the bytes' digest already made.
bool file_digest_as_seen(const ToolContext& ctx, const fs::path& resolved, const Digest& digest);
/// The project or added folder that holds `resolved` (canonical), if any.
std::optional<fs::path> root_holding(const ToolContext& ctx, const fs::path& resolved);
/// For a path outside the project, its part within the first added folder that
/// holds it (invalid UTF-8 replaced); none inside the project or in no added folder.
std::optional<std::string> path_in_added_folder(const ToolContext& ctx, const fs::path& resolved);

/// The two path lists a saved read or edit rule is matched against, for the
/// paths of one call as written: `added_folder` holds, for each path inside an
/// added folder, its part within that folder; `project` holds every path,
/// relative to the project inside it, else whole (one that doesn't resolve as
/// written, without leading "./", so a deny rule still speaks for it).
struct RulePaths {
  std::vector<std::string> added_folder;
  std::vector<std::string> project;
};
RulePaths rule_paths_of(const ToolContext& ctx, const std::vector<std::string>& paths);

}  // namespace tovrin::tools
