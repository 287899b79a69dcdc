// A task's record file: one compact JSON object a line, keys in byte order,
// appended only, sealed when a sealing key is set; and the reader every view of
// a task's history uses, which brings old words up to date.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/messages.hpp"

namespace tovrin::agent {

/// How stored lines are sealed and opened. The program's process-wide sealing
/// key lives with the command program, which hands these in; an empty function
/// means no key: lines are written plain, and sealed lines are skipped.
struct LineSealing {
  /// The line as it is written: sealed ("~" and base64) when a key is set now,
  /// else the text unchanged.
  std::function<std::string(std::string_view)> seal;
  /// A stored line's text: a plain line as it is, a sealed one opened, or
  /// nothing when it does not open (or no key is set).
  std::function<std::optional<std::string>(std::string_view)> open;
  /// `seal` of a line given in pieces (their text one after another), made
  /// without joining them; empty: the pieces are joined and given to `seal`.
  std::function<std::string(std::span<const std::string_view>)> seal_pieces;
};

/// The open record file of one task, opened for appending only. One writer:
/// the turn state that holds it. Closed when it goes. Move-only.
class RecordFile {
 public:
  RecordFile(RecordFile&& other) noexcept;
  RecordFile& operator=(RecordFile&& other) noexcept;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<RecordFile> record_file_create(const std::filesystem::path&, std::string_view,
                                               std::shared_ptr<const LineSealing>);
  friend Result<RecordFile> record_file_open_append(const std::filesystem::path&,
                                                    std::shared_ptr<const LineSealing>);
  friend Status record_line_append(RecordFile&, std::string_view, json::Json);
  friend Status task_record_append_flush(RecordFile&, std::string_view, json::Json);
  friend Status record_text_append(RecordFile&, std::span<const std::string_view>);
  RecordFile(std::filesystem::path path, int fd, std::shared_ptr<const LineSealing> sealing)
      : path_(std::move(path)), fd_(fd), sealing_(std::move(sealing)) {}

  std::filesystem::path path_;
  int fd_ = -1;
  std::shared_ptr<const LineSealing> sealing_;
};

/// Creates `<folder>/<task id>.jsonl` as a new file (it fails when the file is
/// there already), mode 0600, opened for appending only, never through a
/// symbolic link; the folder and missing parents are made 0700. A task id that
/// is not one plain file name (empty, ".", "..", holding "/" or a NUL) is
/// refused. `sealing` null: lines are written plain. Blocking.
Result<RecordFile> record_file_create(const std::filesystem::path& folder, std::string_view task_id,
                                      std::shared_ptr<const LineSealing> sealing = nullptr);

/// Opens a kept task's record file again for appending, never creating it and
/// never through a symbolic link. Blocking.
Result<RecordFile> record_file_open_append(const std::filesystem::path& path,
                                           std::shared_ptr<const LineSealing> sealing = nullptr);

/// The line's object: "record" = `kind`, "at_ms" = `at_ms`, then every pair of
/// `fields` when it is an object (a key there already takes the new value, so a
/// "record" or "at_ms" field wins); any other `fields` adds nothing. Keys sort
/// in byte order, nested objects too. Pure.
json::Json record_line_object(std::string_view kind, json::Json fields, std::uint64_t at_ms);

/// Builds the line (`record_line_object` at the clock's time, `turn_now_ms`), seals it when the
/// file's sealing has a key now, and appends it with its line end in one write.
/// Nothing is buffered; no sync. Blocking.
Status record_line_append(RecordFile& file, std::string_view kind, json::Json fields);
/// `record_line_append`, then a data sync of the file: the line is on the disk
/// before the call returns. For records written just before a tool or a helper
/// starts. Blocking.
Status task_record_append_flush(RecordFile& file, std::string_view kind, json::Json fields);
/// `record_line_append` when there is a file, dropping any error; nothing
/// without one. The writer every turn helper uses (the turn wraps it).
void record_write(RecordFile* file, std::string_view kind, json::Json fields);

/// Appends a line already written as the compact JSON of its object (see
/// `context_record_text`), given in pieces whose text one after another is the
/// line, sealed as `record_line_append` seals, in one write. Blocking.
Status record_text_append(RecordFile& file, std::span<const std::string_view> pieces);

/// The "context" record's line as text: the same bytes as `record_line_object`
/// of "context" with its step, room, total and every part (`to_json_value`)
/// dumped compact, without building an object for each part (a step lists every
/// part of the conversation, so a long task would build thousands a step). Pure.
std::string context_record_text(std::uint64_t at_ms, std::uint32_t step, std::uint64_t room, std::uint64_t total,
                                const std::vector<ContextPart>& parts);
/// The same from the step's parts as built (the same fields, the same bytes).
std::string context_record_text(std::uint64_t at_ms, std::uint32_t step, std::uint64_t room, std::uint64_t total,
                                const std::vector<PromptPart>& parts);

/// A part's bytes in the "context" record ("{...}"), kept in `kept` and made
/// again only when its kind or tokens differ from those it was last made with.
const std::string& context_record_part_bytes(std::string_view kind, std::string_view label,
                                             const std::optional<std::string>& id, std::optional<std::uint32_t> step,
                                             std::uint64_t tokens, PartRecordBytes& kept);

/// The same line made part by part, for a walk that keeps no list of the parts.
class ContextRecordText {
 public:
  ContextRecordText(std::uint64_t at_ms, std::size_t parts_hint);
  void add(std::string_view kind, std::string_view label, const std::optional<std::string>& id,
           std::optional<std::uint32_t> step, std::uint64_t tokens);
  /// The same, with the part's bytes kept in `kept` and made again only when
  /// its kind or tokens differ from those it was last written with.
  void add_kept(std::string_view kind, std::string_view label, const std::optional<std::string>& id,
                std::optional<std::uint32_t> step, std::uint64_t tokens, PartRecordBytes& kept);
  /// Parts already written (each "{...}"), joined with commas; nothing when empty.
  void add_joined(std::string_view parts);
  std::string finish(std::uint32_t step, std::uint64_t room, std::uint64_t total) &&;
  /// The line with `parts` (as for `add_joined`) as its last parts, left where
  /// they are: the line is the text before them, them, and the text after.
  struct Around {
    std::string before;
    std::string_view parts;
    std::string after;
    std::array<std::string_view, 3> pieces() const { return {before, parts, after}; }
    std::string joined() const;
  };
  Around finish_around(std::string_view parts, std::uint32_t step, std::uint64_t room, std::uint64_t total) &&;

 private:
  void open_part();
  std::string out_;
  bool first_ = true;
};

/// Reads a record file (or any file of JSON lines): lines split at "\n" with a
/// "\r" before it dropped and a last line without "\n" taken; empty lines,
/// sealed lines that don't open (or any sealed line without `sealing`) and
/// lines that don't parse are skipped; old words are brought up to date. The
/// values come in file order. A file that can't be read is an error. Blocking.
Result<std::vector<json::Json>> read_file_lines(const std::filesystem::path& path,
                                                const LineSealing* sealing = nullptr);
/// The same over a file's text.
std::vector<json::Json> read_record_text(std::string_view text, const LineSealing* sealing = nullptr);
/// What the records cost: "cost"."micro_credits" summed over the "helper_reply",
/// "summary", "reply" and "learn" records, a value that is not a whole number
/// of 0 or more counting nothing; the sum stops at the largest value. Pure.
std::uint64_t attempts_sum_side_costs(const std::vector<json::Json>& lines);

/// The next non-empty line of a record text, taken off the front of `rest`
/// (a CR before its LF dropped), opened when it is sealed: the opened text is
/// kept in `opened` and the view stays good until the next call. Sealed lines
/// that can't be opened are passed over. None at the end of the text.
std::optional<std::string_view> record_next_line(std::string_view& rest, const LineSealing* sealing,
                                                 std::optional<std::string>& opened);

/// Brings the words of earlier versions up to date in one record, in place:
/// "sprout…" kinds and the "sprout" key become "helper…"; "budget_micro_seeds"
/// of "task"; "hold_micro_seeds" and "hold" of "step"/"helper_step"; and
/// "micro_seeds"/"tier" inside a "cost" object.
void record_update_old_words(json::Json& record);

/// `to_json_value`: a context part as a record writes it: kind, label and
/// tokens always, step and id only when set.
json::Json to_json_value(const ContextPart& part);
/// A context part read back from a record; a missing (or mistyped) step or id
/// reads as not set. Fails when kind, label or tokens is missing or mistyped. An array
/// is read by position (kind, label, tokens, step, id) and must hold exactly five values.
Result<ContextPart> context_part_from_json(const json::Json& value);

}  // namespace tovrin::agent
