// Server-sent events: an incremental reader for event streams of any chunking,
// and the writer's side, the text of one event or comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::sse {

/// One dispatched event.
struct Event {
  std::string name;               // the "event:" field; empty when the event named none
  std::string data;               // every "data:" line of the event joined with "\n"
  std::optional<std::string> id;  // the event's last "id:" field, when it had one
  bool operator==(const Event&) const = default;
};

/// One comment line (a line that begins with ":"), without the colon and one space after it.
struct Comment {
  std::string text;
  bool operator==(const Comment&) const = default;
};

/// What the reader hands out, in stream order.
using Item = std::variant<Event, Comment>;

/// Reads an event stream fed in chunks split anywhere (even inside a "\r\n").
/// Lines end with LF, CRLF or a lone CR; a field's value loses one space after the colon;
/// an event is dispatched at a blank line when it has at least one data line; "retry:" and
/// unknown fields are ignored. Not thread-safe: one reader per stream, used by one task.
class Reader {
 public:
  /// Takes the next bytes of the stream; returns the events and comments they completed.
  std::vector<Item> feed(std::string_view chunk);
  /// The stream has ended: a last line without a line end counts as ended, and an event
  /// still being built is dispatched as if a blank line followed. The reader starts afresh.
  std::vector<Item> finish();

 private:
  void take_line(std::string_view line);
  void dispatch();

  std::string partial_;   // the start of a line whose end has not come yet
  bool after_cr_ = false; // the last chunk ended with CR: a leading LF belongs to it
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> id_;
  std::vector<Item> out_;
};

/// The text of one event: "event: NAME" (when a name is given), "id: ID" (when given),
/// one "data: " line per line of `data`, then a blank line. Line breaks inside the
/// name or id are dropped so the event cannot be split by them.
std::string format_event(std::string_view name, std::string_view data,
                         std::optional<std::string_view> id = std::nullopt);

/// The text of a comment: ": " and the text, one line per line of `text`.
std::string format_comment(std::string_view text);

}  // namespace tovrin::sse
