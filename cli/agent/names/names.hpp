// Task titles and names: the short title made from the person's first message,
// the name a kept task's record lines give, names the person chooses, and
// finding a kept task of a folder again by id, name or words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/agent/turn/names_part.hpp"
#include "cli/agent/turn/record.hpp"

namespace tovrin::agent {

struct TurnState;

// ---- titles and names ----

/// A white-space-separated word of a title cleaned: its outer quotes,
/// asterisks and backticks dropped (a trailing run of "," ":" ";" kept), an
/// "@file#anchor" mention made the file's name. Empty when nothing is left. Pure.
std::string title_word_clean(std::string_view word);
/// A word's comparison key: trailing "," "." "!" dropped, lower-cased (full
/// mapping), U+2019 made a straight apostrophe. Pure.
std::string title_word_key(std::string_view word);
/// Whether the word's key is one of the joining words before which a long
/// title is cut. Pure.
bool title_word_joins(std::string_view word);
// The task's short title from the person's message (`task_title_from_message`)
// is declared in turn/names_part.hpp, for the turn that takes it.
/// The name a kept task's record lines give: the latest "name" record, else
/// the first "task" record's name, else the title of the first "message" (or
/// "mark") text, else "(no message)". Pure.
std::string task_name_from_records(const std::vector<json::Json>& records);
/// Words the person gave made fit as a name: white space made single, outer
/// quotes dropped, at most 60 characters cut at a space; none when no letter
/// or digit is left. Pure.
std::optional<std::string> text_one_line(std::string_view words);
/// What `/name` answers words that make no name (the screen, which makes the
/// name first, says the same).
inline constexpr std::string_view kNameNeedsWords = "a name needs words: /name add a retry to the uploader";
/// `/name WORDS`: sets the task's name and records it; the new name, or the
/// words telling the person how to give one. On the task's own thread.
Result<std::string> task_name_command(TurnState& state, std::string_view words);

// ---- finding kept tasks ----

/// One kept task of a folder.
struct KeptTask {
  std::filesystem::path path;  // <sessions folder>/<id>.jsonl
  std::string id;
  std::string name;
  std::uint64_t started_ms = 0;
  std::uint64_t replies = 0;
  std::uint64_t spent_micro_credits = 0;
};

/// The record file and first message of a kept session.
struct FolderSession {
  std::filesystem::path path;
  std::string message;  // "(no message)" when it has none
};

/// One record file's task when its first "task" record names `folder` (the
/// folder's text, byte for byte); none otherwise or when it can't be read.
/// The lines a name is made from are parsed whole, the others count by their
/// kind and cost alone; `buffer`, when given, is the read buffer reused from file
/// to file. Blocking.
std::optional<KeptTask> kept_task_read(const std::filesystem::path& path, std::string_view folder,
                                       const LineSealing* sealing, std::string* buffer = nullptr);
/// The folder's kept tasks, greatest path (newest) first. Never fails. Blocking.
std::vector<KeptTask> folder_entries_sorted(const std::filesystem::path& sessions, const std::filesystem::path& folder,
                                            const LineSealing* sealing);
/// One record file and its first message's text when its first "task" record
/// names `folder` (the folder's text, byte for byte); none otherwise or when
/// it can't be read. Blocking.
std::optional<FolderSession> earlier_task_first_message(const std::filesystem::path& path, std::string_view folder,
                                                        const LineSealing* sealing);
/// The folder's kept sessions, newest first. Never fails. Blocking.
std::vector<FolderSession> folder_sessions_sorted(const std::filesystem::path& sessions,
                                                  const std::filesystem::path& folder, const LineSealing* sealing);

/// A text as names are matched: white space made single, outer straight and
/// curly double quotes and straight apostrophes dropped, lower-cased. Pure.
std::string name_match_key(std::string_view text);

/// What the person's words point to among a list of tasks: one (its
/// position), several (their positions, in list order) or none.
struct TaskFound {
  std::vector<std::size_t> positions;  // empty: none
};
/// By exact id first, then the name's match key: equal, holding the words as
/// a piece, or holding every word. Pure.
TaskFound task_find_by_name(const std::vector<KeptTask>& tasks, std::string_view words);
/// “NAME” (ID). Pure.
std::string task_candidates_words(const KeptTask& task);
/// The record file of the folder's task the words point to, or the message
/// for none or several. Blocking.
Result<std::filesystem::path> task_find_named(const std::filesystem::path& sessions,
                                              const std::filesystem::path& folder, std::string_view words,
                                              const LineSealing* sealing);
/// The record file `--resume` names: nothing without a value; "latest" the
/// folder's newest; an id whose file is in the sessions folder; else a name.
/// Never a file outside the sessions folder. Blocking.
Result<std::optional<std::filesystem::path>> session_resolve_resume(
    const std::optional<std::filesystem::path>& sessions, const std::filesystem::path& folder,
    const std::optional<std::string>& value, const LineSealing* sealing);

}  // namespace tovrin::agent
