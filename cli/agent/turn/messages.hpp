// The task's conversation: its messages as the turn keeps them, each with what
// the steps need of it made once (its pieces as the model reads it, its
// pictures' weight) and made again only after the message is changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/model.hpp"

namespace tovrin::agent {

/// A part's text, shared by the parts made of one message from step to step;
/// compared and read like a string.
class PartText {
 public:
  PartText() = default;
  PartText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  PartText(const char* text) : PartText(std::string(text)) {}
  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator std::string_view() const { return str(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  friend bool operator==(const PartText& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const PartText& t) { return out << t.str(); }

 private:
  static const std::string& empty_text();
  std::shared_ptr<const std::string> text_;
};

/// The label of a "thinking" part: an answer's thinking sent back with it, in
/// the task's steps and a helper's alike.
inline constexpr std::string_view kThinkingPartLabel = "its thinking, kept within the chain";

/// One part of what the next step reads, as built.
struct PromptPart {
  std::optional<std::size_t> message_index;  // none: system sections, the tools, pinned files
  std::string kind;
  PartText label;                 // shared with the kept part, like the text
  std::optional<std::string> id;  // text key of an exact span (message pieces, pinned files)
  std::optional<std::uint32_t> step;
  std::uint64_t tokens = 0;
  PartText text;
  std::optional<std::string> call_id;
  std::optional<std::string> pin_path;
};

/// A call an assistant message made: its id, its tool and its arguments (parsed
/// when their text parses, else as they stand).
struct MemoCall {
  std::string id;
  std::string tool;
  json::Json arguments;
};

/// A part of a message as made once: the step fills in its tokens (from
/// `token_bytes` and `extra_tokens`) and, for a tool result, its kind.
/// A kept part as the "context" record last listed it ("{...}"), with the kind
/// and tokens it was written with: made again only when one of them changes.
struct PartRecordBytes {
  std::string whole, kind;
  std::uint64_t tokens = 0;
};

struct MemoPart {
  PromptPart part;
  mutable PartRecordBytes record;
  std::uint64_t token_bytes = 0;
  std::uint64_t extra_tokens = 0;
  bool thinking = false;  // shown only after the latest user message, with thinking kept
  bool result = false;    // a tool's result: its kind is "cleared" once it is cleared
};

/// What a value weighs before a step's tokens factor: its compact bytes (the
/// turn's own keys and pictures left out) and its pictures' tokens.
struct MessageMeasure {
  std::uint64_t bytes = 0;
  std::uint64_t picture_tokens = 0;
};

/// What the steps need of one message, made from it once.
struct MessageMemo {
  SentMessagePtr read;      // as the model reads it: the turn's own keys and the thinking left out
  SentMessagePtr thinking;  // the same with the thinking kept (the same piece when there is none)
  std::uint64_t pictures_tokens = 0;
  std::uint64_t picture_bytes = 0;  // of the whole message, the turn's keys too
  bool picture_parts = false;       // its content is a list of parts holding a picture
  // Made when first asked for, by the context parts and the context map.
  mutable std::optional<std::vector<MemoPart>> parts;
  mutable std::optional<std::vector<MemoCall>> calls;
  mutable std::optional<MessageMeasure> content_measure;  // of its content, for clearing old results
};

/// Sums over every message's memo, kept by the conversation as it grows.
struct MemoTotals {
  std::uint64_t pictures_tokens = 0;
  std::uint64_t picture_bytes = 0;
  std::size_t picture_parts = 0;  // messages whose content is a list of parts holding a picture
};

/// The messages, read like a list of JSON values. A message changes only through
/// `edit`, which drops what was made of it; adding, removing and replacing keep
/// what was made of the others. Not thread-safe: the turn's task owns it.
class TurnMessages {
 public:
  using value_type = json::Json;
  using const_iterator = std::vector<json::Json>::const_iterator;
  using const_reverse_iterator = std::vector<json::Json>::const_reverse_iterator;

  TurnMessages() = default;
  TurnMessages(std::initializer_list<json::Json> values) : items_(values) {}
  TurnMessages& operator=(std::vector<json::Json> values);
  TurnMessages& operator=(std::initializer_list<json::Json> values) { return *this = std::vector<json::Json>(values); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const json::Json& operator[](std::size_t i) const { return items_[i]; }
  const json::Json& at(std::size_t i) const { return items_.at(i); }
  const json::Json& front() const { return items_.front(); }
  const json::Json& back() const { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_reverse_iterator rbegin() const { return items_.rbegin(); }
  const_reverse_iterator rend() const { return items_.rend(); }
  const std::vector<json::Json>& all() const { return items_; }
  operator const std::vector<json::Json>&() const { return items_; }

  void push_back(json::Json value);
  void pop_back();
  void clear();
  /// Keeps the first `count` messages.
  void resize(std::size_t count);
  /// Message `i`, to change in place; what was made of it is made again when next asked for.
  json::Json& edit(std::size_t i);

  /// What the steps need of message `i`, made now if it was not made yet or the
  /// message changed since.
  const MessageMemo& memo(std::size_t i) const;

  /// The index of the latest message whose role is "user", if any; kept as
  /// messages are added, looked for again after any other change.
  std::optional<std::size_t> last_user() const;

  /// The memos' sums over every message: a step adds what the messages added
  /// since the last step; a change to a message already counted counts all again.
  const MemoTotals& totals() const;

  /// A number no other list of messages has had, made again whenever messages
  /// already there are changed, dropped or replaced, and for every copy: while
  /// it stays the same, the messages only grew, so what a step made of the first
  /// ones still holds.
  std::uint64_t rewrites() const { return rewrites_.value; }

 private:
  // Copied or assigned, a list takes a new number: another list's may be the same.
  struct Stamp {
    static std::uint64_t next();
    std::uint64_t value = next();
    Stamp() = default;
    Stamp(const Stamp&) : value(next()) {}
    Stamp& operator=(const Stamp&) {
      value = next();
      return *this;
    }
  };
  void totals_drop_from(std::size_t i);
  std::vector<json::Json> items_;
  Stamp rewrites_;
  mutable MemoTotals totals_;
  mutable std::size_t totals_count_ = 0;  // the leading messages in totals_
  mutable std::optional<std::optional<std::size_t>> last_user_;  // outer empty: to be looked for
  mutable std::vector<std::shared_ptr<const MessageMemo>> memos_;  // as long as items_ once asked; null: not made
};

void to_json(json::Json& out, const TurnMessages& messages);
inline bool operator==(const TurnMessages& a, const std::vector<json::Json>& b) { return a.all() == b; }

}  // namespace tovrin::agent
