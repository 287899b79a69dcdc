// What the home application's chat and the command program's chat worker say
// to each other: commands one way, events the other. Each is a named record in
// a variant, matched by its type, so no number can be read as another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin::app::home {

/// Where questions go: 0 the public network, 1 a private group (name), 2 this
/// computer, 3 one of the person's servers (name), 4 a provider (name).
struct ChatPlace {
  std::uint8_t kind = 0;
  std::string name;
  bool operator==(const ChatPlace&) const = default;
};

// --- Commands, from the screen to the worker ---------------------------------
struct ChatAsk {
  std::string text;
  bool operator==(const ChatAsk&) const = default;
};
struct ChatStop {
  bool operator==(const ChatStop&) const = default;
};
struct ChatGoPublic {
  bool operator==(const ChatGoPublic&) const = default;
};
struct ChatGoGroup {
  std::string name;
  bool operator==(const ChatGoGroup&) const = default;
};
struct ChatThink {
  std::uint8_t level = 0;  // low, medium, high
  bool operator==(const ChatThink&) const = default;
};
struct ChatNew {
  bool operator==(const ChatNew&) const = default;
};
using ChatCommand = std::variant<ChatAsk, ChatStop, ChatGoPublic, ChatGoGroup, ChatThink, ChatNew>;

// --- The records an answer fills -----------------------------------------------
/// The credits held before the job ran: the most it may cost.
struct ChatHeld {
  std::uint64_t max = 0;
  bool operator==(const ChatHeld&) const = default;
};
/// How the job was routed: the answering computer's kind word and the attempt.
struct ChatRouted {
  std::string species;
  std::uint32_t attempt = 1;
  bool operator==(const ChatRouted&) const = default;
};
/// The last count while the answer streams.
struct ChatCounted {
  std::uint64_t read = 0, written = 0, thinking = 0, cost = 0;
  bool operator==(const ChatCounted&) const = default;
};
/// The settlement of a paid job.
struct ChatSettled {
  std::uint64_t job = 0;
  std::uint64_t entry = 0;  // the settle entry's ledger index; 0 or the largest value: none
  std::uint64_t read = 0, written = 0, thinking = 0, charged = 0;
  std::string termination = "complete";
  std::optional<std::string> note;
  bool operator==(const ChatSettled&) const = default;
};
/// The checked receipt of a settled job.
struct ChatReceipt {
  std::uint64_t witnesses = 0;
  bool operator==(const ChatReceipt&) const = default;
};

// --- Events, from the worker to the screen ---------------------------------------
struct ChatPlaceEvent {  // questions go there now, to that model
  ChatPlace place;
  std::string model;
};
/// The notices of a chat while an answer is still coming: a new conversation
/// asked for, a second question typed.
inline constexpr std::string_view kNewAfterAnswer = "after this answer: esc stops it";
inline constexpr std::string_view kOneQuestionAtATime = "one question at a time: esc stops this answer";
struct ChatNoticeEvent {  // the notice under the typing line (none clears it)
  std::optional<std::string> text;
};
struct ChatBalanceEvent {  // the spendable balance, millionths
  std::uint64_t amount = 0;
};
struct ChatQuestionNoteEvent {  // a note under the newest question
  std::string text;
};
struct ChatHeldEvent {
  ChatHeld held;
};
struct ChatRoutedEvent {
  ChatRouted routed;
};
struct ChatAnswerEvent {  // a piece of the answer's text
  std::string text;
};
struct ChatThinkingEvent {  // a piece of the thinking
  std::string text;
};
struct ChatCountedEvent {
  ChatCounted counted;
};
struct ChatSettledEvent {
  ChatSettled settled;
};
struct ChatReceiptEvent {  // the receipt of the job `job`
  std::uint64_t job = 0;
  ChatReceipt receipt;
};
struct ChatFailedEvent {  // why the newest answer failed
  std::string text;
};
struct ChatStoppedEvent {};   // the person stopped the newest answer
struct ChatFinishedEvent {};  // the newest answer is finished: nothing more comes

using ChatEvent = std::variant<ChatPlaceEvent, ChatNoticeEvent, ChatBalanceEvent, ChatQuestionNoteEvent, ChatHeldEvent,
                               ChatRoutedEvent, ChatAnswerEvent, ChatThinkingEvent, ChatCountedEvent, ChatSettledEvent,
                               ChatReceiptEvent, ChatFailedEvent, ChatStoppedEvent, ChatFinishedEvent>;

}  // namespace tovrin::app::home
