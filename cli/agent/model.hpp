// The agent's model interface: what one model step is asked, what it streams
// while the answer comes in, how it ends, and the small readers every dialect
// of the model step shares (body lines, tool-call arguments as they grow).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent {

using tools::ToolCall;

/// A step's wait, kept to the nanosecond (providers ask for fractions of seconds).
using Wait = std::chrono::nanoseconds;

/// Where a public-network job moved mid-step: from one computer to another.
struct Moved {
  std::string from;
  std::string to;
  std::uint64_t gap_ms = 0;
  bool continued = false;
  bool operator==(const Moved&) const = default;
};

/// What one model step used and cost. Token counts saturate; absent optionals
/// are left out of the stored form.
struct StepUsage {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::uint64_t thinking = 0;
  std::uint64_t micro_credits = 0;
  std::uint64_t fee = 0;
  std::optional<std::uint64_t> entry;
  std::optional<std::string> species;
  std::string place;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;  // read, written (micro-credits per token)
  std::optional<Moved> moved;
  std::optional<std::uint64_t> cached;
  std::optional<std::string> machine;
  std::optional<std::uint64_t> cache_written;
  std::optional<std::uint64_t> micro_usd;
  bool operator==(const StepUsage&) const = default;
};

/// `to_json_value`: the stored form of a step's usage, as a record line holds
/// it (keys in ascending order): "read", "written", "thinking",
/// "micro_credits", "fee", "entry", "species", "place" and "prices" ([read,
/// written]) always, the first three of those last as null when absent;
/// "moved" ({"from", "to", "continued", "gap_ms"}), "cached", "machine",
/// "cache_written" and "micro_usd" only when present.
nlohmann::json to_json_value(const StepUsage& usage);
/// A move as a step's usage holds it: "from", "to", "continued" and "gap_ms",
/// all always written.
nlohmann::json to_json_value(const Moved& moved);
/// A tool call of an answer as a record holds it: "id", "name" and "arguments"
/// (the text as the model wrote it); a list in its order.
nlohmann::json to_json_value(const ToolCall& call);
nlohmann::json to_json_value(const std::vector<ToolCall>& calls);

/// Progress of a step while its answer comes in.
struct TextPiece {
  std::string text;
  bool operator==(const TextPiece&) const = default;
};
struct ReasoningPiece {
  std::string text;
  bool operator==(const ReasoningPiece&) const = default;
};
struct StepNotice {
  std::string text;
  bool operator==(const StepNotice&) const = default;
};
struct ToolCallPiece {
  std::string name;
  std::size_t position = 0;  // the call's place among the answer's calls, from 0
  std::string arguments;     // this piece of the call's arguments
  bool operator==(const ToolCallPiece&) const = default;
};
using StepEvent = std::variant<TextPiece, ReasoningPiece, StepNotice, ToolCallPiece>;

/// Called synchronously on the task that runs the step, in arrival order.
using StepEventSink = std::function<void(const StepEvent&)>;

/// The bytes of picture data inside a JSON value: every string, at any depth,
/// of at least 11 bytes that begins exactly with "data:image/" counts its whole
/// length; everything else counts 0.
std::uint64_t picture_bytes_in_json(const nlohmann::json& value);

/// One message of a step's request as the model reads it, with its compact JSON
/// and the bytes of picture data in it, made once and shared by every request
/// that sends it: it never changes after it is made.
class SentMessage {
 public:
  explicit SentMessage(nlohmann::json value);
  const nlohmann::json& value() const { return value_; }
  /// As json::dump_compact writes it.
  const std::string& compact() const { return compact_; }
  /// As picture_bytes_in_json counts them.
  std::uint64_t picture_bytes() const { return picture_bytes_; }

 private:
  nlohmann::json value_;
  std::string compact_;
  std::uint64_t picture_bytes_ = 0;
};
using SentMessagePtr = std::shared_ptr<const SentMessage>;

/// The messages of a step's request, in the Chat Completions shape: shared
/// pieces, read like a list of JSON values. A JSON value added is made into a
/// piece of its own.
class RequestMessages {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = nlohmann::json;
    using difference_type = std::ptrdiff_t;
    using pointer = const nlohmann::json*;
    using reference = const nlohmann::json&;
    const_iterator() = default;
    explicit const_iterator(std::vector<SentMessagePtr>::const_iterator at) : at_(at) {}
    reference operator*() const { return (*at_)->value(); }
    pointer operator->() const { return &(*at_)->value(); }
    reference operator[](difference_type n) const { return at_[n]->value(); }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    std::vector<SentMessagePtr>::const_iterator at_;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  RequestMessages() = default;
  RequestMessages(std::initializer_list<nlohmann::json> values);
  RequestMessages& operator=(std::initializer_list<nlohmann::json> values);

  void push_back(nlohmann::json value);
  void push_back(SentMessagePtr piece);
  std::size_t size() const { return pieces().size(); }
  bool empty() const { return pieces().empty(); }
  const nlohmann::json& operator[](std::size_t i) const { return pieces()[i]->value(); }
  const nlohmann::json& at(std::size_t i) const { return pieces().at(i)->value(); }
  const nlohmann::json& front() const { return pieces().front()->value(); }
  const nlohmann::json& back() const { return pieces().back()->value(); }
  const_iterator begin() const { return const_iterator(pieces().begin()); }
  const_iterator end() const { return const_iterator(pieces().end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  const std::vector<SentMessagePtr>& pieces() const;
  /// The messages as one JSON array (a copy).
  nlohmann::json json_array() const;
  /// The same messages, value for value.
  bool operator==(const RequestMessages& other) const;

 private:
  // Copies share the list (a step's request is copied for each try); the
  // first change to a shared list makes it this copy's own.
  std::vector<SentMessagePtr>& own_pieces();
  std::shared_ptr<std::vector<SentMessagePtr>> pieces_;
};

/// A step's tool definitions and their compact JSON array, made together and
/// shared, not copied, by the requests of the steps that offer the same tools.
class RequestTools {
 public:
  RequestTools() = default;
  RequestTools(std::vector<nlohmann::json> tools);
  RequestTools(std::initializer_list<nlohmann::json> tools) : RequestTools(std::vector<nlohmann::json>(tools)) {}

  const std::vector<nlohmann::json>& list() const;
  std::vector<nlohmann::json>::const_iterator begin() const { return list().begin(); }
  std::vector<nlohmann::json>::const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const nlohmann::json& operator[](std::size_t i) const { return list()[i]; }
  void clear() { shared_.reset(); }
  /// The definitions as one array, as json::dump_compact writes it.
  const std::string& compact() const;
  /// The same text, owned with the definitions.
  std::shared_ptr<const std::string> compact_shared() const;
  /// The same definitions made once (not only equal ones).
  bool shares(const RequestTools& other) const { return shared_ == other.shared_; }
  friend bool operator==(const RequestTools& a, const RequestTools& b) { return a.shares(b) || a.list() == b.list(); }

 private:
  struct Shared {
    std::vector<nlohmann::json> list;
    std::string compact;
  };
  std::shared_ptr<const Shared> shared_;
};

/// What `call` takes.
struct StepRequest {
  RequestMessages messages;              // Chat Completions shape
  RequestTools tools;                    // Chat Completions tool definitions
  std::string session_key;
  std::string reasoning_effort;
  std::uint64_t hold_micros = 0;
  std::shared_ptr<const StepEventSink> events;  // null: no progress is sent
  std::uint32_t max_tokens = 0;
};

enum class FinishReason { stop, tool_calls, length, other };

/// A finished step.
struct StepAnswer {
  StepUsage usage;
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> calls;
  FinishReason finish = FinishReason::stop;
};

enum class StepFailureKind { no_credits, budget, refused, busy, busy_for, stopped, other };

/// A step that ended without an answer. `wait` is set for busy_for; `usage` for
/// budget, and for stopped when the answer had begun (what was counted is paid).
struct StepFailure {
  StepFailureKind kind = StepFailureKind::other;
  std::string words;
  std::optional<Wait> wait;
  std::optional<StepUsage> usage;
};

using StepResult = std::expected<StepAnswer, StepFailure>;

/// A failed model step in words: its message, or "stopped". The helpers' ends
/// and the drafts the program asks a model for say it so.
std::string sprout_end_word(const StepFailure& failure);

/// Whether a model sees pictures.
enum class PictureSight : std::uint8_t { no = 0, yes = 1, unknown = 2 };

/// The agent's handle on its model; its watch changes when the person stops
/// the step or changes the model. Defined with the model-change watch
/// (cli/agent/model_watch.hpp).
class ModelHandle;

/// The agent's model interface. One client stands for one model at one place;
/// turns, helpers and editor sessions share it and never see the dialect.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  /// The model's name; the same for the client's whole life.
  virtual std::string_view name() const = 0;
  /// One model step. Does no work itself: everything happens when the task is
  /// awaited, and destroying the task abandons the step. Every wait of the step
  /// races the handle's model-change watch.
  virtual Task<StepResult> call(StepRequest request, const ModelHandle& handle) = 0;
  /// Fetches, checks and keeps the receipt of a settled public-network step by
  /// its ledger entry; yields the words for the person.
  virtual Task<std::string> settle(std::uint64_t entry) = 0;
  /// Whether the client's model sees pictures.
  virtual Task<PictureSight> model_sees_pictures() = 0;
};

/// Joins the texts of a Chat Completions content: a string is itself; an array
/// gives the "text" string of each element that has one, joined by "\n";
/// anything else gives "".
std::string chat_content_text(const nlohmann::json& content);

/// Whether a text holds something other than white space.
bool has_non_white_space(std::string_view text);

/// The lines of a streamed answer body fed in chunks cut anywhere. A line ends
/// at "\n"; a "\r" before it is dropped, so CRLF bodies read alike. At the end
/// of the body what follows the last "\n" counts as a last line. Each byte is
/// looked at once, whatever the chunking. One reader per body, one task.
class BodyLines {
 public:
  /// Calls `line` for every line the chunk completes, in order.
  template <class F>
  void feed(std::string_view chunk, F&& line) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      std::string_view piece = chunk.substr(start, nl - start);
      if (partial_.empty()) {
        line(strip_cr(piece));
      } else {
        partial_.append(piece);
        line(strip_cr(partial_));
        partial_.clear();
      }
      start = nl + 1;
    }
    partial_.append(chunk.substr(start));
  }
  /// The body ended: hands over a last line without its "\n" when there is one.
  template <class F>
  void finish(F&& line) {
    if (partial_.empty()) return;
    std::string last = std::move(partial_);
    partial_.clear();
    line(strip_cr(last));
  }
  /// Bytes held back waiting for the end of their line.
  std::size_t pending() const { return partial_.size(); }

 private:
  static std::string_view strip_cr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  std::string partial_;
};

/// A dialect's answer stream read from a body fed in chunks cut anywhere: each
/// completed line goes to `Line`, which moves the stream's state on. `feed` is
/// true once the stream has finished (a step stops reading at the end of the
/// chunk that finished it); `finish` hands over a last line without "\n".
template <class Stream, void (*Line)(Stream&, std::string_view, const StepEventSink*)>
class StreamLineReader {
 public:
  bool feed(std::string_view chunk, const StepEventSink* sink) {
    lines_.feed(chunk, [&](std::string_view line) { Line(stream_, line, sink); });
    return stream_.finished;
  }
  void finish(const StepEventSink* sink) {
    lines_.finish([&](std::string_view line) { Line(stream_, line, sink); });
  }
  const Stream& stream() const { return stream_; }

 private:
  BodyLines lines_;
  Stream stream_;
};

/// A tool call's arguments as they stream in, with whether the text so far
/// reads as one complete JSON value (white space around it allowed). The check
/// runs incrementally over each piece: every byte is looked at once, never the
/// whole text again. The syntax is JSON's (RFC 8259), nesting limited like the
/// strict reader's; UTF-8 inside strings is not checked.
class CallArguments {
 public:
  CallArguments() = default;
  explicit CallArguments(std::string_view text) { append(text); }
  void append(std::string_view piece);
  /// Replaces the whole text (and checks it afresh).
  void assign(std::string_view text);
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  /// One whole JSON value and nothing else but white space.
  bool complete_json() const;
  /// complete_json() and the value is an object.
  bool complete_object() const { return complete_json() && top_is_object_; }

 private:
  enum class State : std::uint8_t {
    value,        // a value is expected (top level, after ':' or ',' in an array, after '[')
    first_value,  // after '[': a value or ']'
    key,          // after ',' in an object: a string key
    first_key,    // after '{': a string key or '}'
    colon,
    after_value,  // a value ended: ',' or a closer, or at the top level only white space
    string,
    escape,
    unicode,
    literal,
    number,
    done,         // a whole top-level value and only white space after it
    broken,
  };
  enum class Num : std::uint8_t { minus, zero, digits, dot, frac, exp, exp_sign, exp_digits };
  void step(char c);
  void value_start(char c);
  void end_value();
  void close(char c);

  std::string text_;
  State state_ = State::value;
  bool in_key_ = false;
  bool top_is_object_ = false;
  bool started_ = false;
  Num num_ = Num::minus;
  std::uint8_t hex_left_ = 0;
  std::string_view literal_;  // the rest of "true", "false" or "null" still expected
  std::vector<char> stack_;   // '{' or '['
};

}  // namespace tovrin::agent
