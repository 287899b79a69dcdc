// The home application's chat conversation: the messages with what their
// answers brought, asking (one question at a time), applying the worker's
// events, and the folding of code blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/app/home/chat_events.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::home {

/// One exchange: the question and everything its answer brought so far.
struct ChatExchange {
  std::optional<ChatCounted> counted;
  std::optional<ChatReceipt> receipt;
  std::optional<std::uint64_t> receipt_tick;
  std::optional<std::uint64_t> settled_tick;
  ChatPlace place;
  std::string question;
  std::string thinking;
  std::string answer;
  std::optional<std::string> question_note;
  std::optional<ChatHeld> held;
  std::optional<ChatRouted> routed;
  std::optional<ChatSettled> settled;
  std::optional<std::string> error;
  bool stopped = false;
  bool finished = false;  // nothing more comes

  /// No settlement, no error, not stopped, not finished.
  bool in_progress() const;
  /// Routed, or (in a private group) text has come.
  bool under_way() const;
  /// In progress with a computer routed: the screen keeps moving for it. A
  /// private group's answer that streams without a routing still draws as
  /// under way, but the screen only moves when its text comes.
  bool working() const { return in_progress() && routed.has_value(); }
};

/// A code block or a thinking the person opened or folded: (message, block).
using BlockKey = std::pair<std::uint64_t, std::uint64_t>;

struct ChatScreenState {
  std::optional<std::uint64_t> spendable;
  bool pinned = false;
  std::uint64_t scroll = 0;
  ChatPlace place;
  std::vector<ChatExchange> messages;
  std::string typed;
  std::optional<std::string> model;
  std::optional<std::string> notice;
  /// The last note the looks at tovrin' server put under the prompt.
  std::optional<std::string> server_notice;
  std::uint64_t cost_cap = 5'000'000;
  std::uint8_t thinking = 0;
  bool show_thinking = false;
  std::set<BlockKey> folded;
  std::function<void(const ChatCommand&)> send;

  /// Whether the newest answer is still coming.
  bool answer_coming() const;
  /// The newest answer is still being written: there is something to stop.
  bool answer_stoppable() const;
};

/// The view as a conversation starts: the place questions go to, the model (the
/// question commands give none), the thinking level (kept as the view's byte)
/// and the most a question may cost in millionths; no messages, nothing typed,
/// no notice, not scrolled.
ChatScreenState chat_screen_state_new(ChatPlace place, std::optional<std::string> model, ThinkLevel level,
                                      std::uint64_t budget);

/// Until the first look at tovrin' server has come back.
inline constexpr std::string_view kAskingServerNotice = "asking tovrin' server…";

/// The note of a look at tovrin' server goes under the prompt; a look that found
/// nothing wrong clears only the waiting notice or an earlier look's note.
void chat_server_note_apply(ChatScreenState& chat, const std::optional<std::string>& note);

/// Asks a question, unless the newest answer is still coming (then the notice
/// says one question at a time).
void chat_ask(ChatScreenState& chat, std::string text);
/// Adds a message for the question; the view follows the newest line again.
void chat_push_question(ChatScreenState& chat, std::string text);
/// Applies one of the worker's events at the animation tick `tick`.
void chat_apply_event(ChatScreenState& chat, const ChatEvent& event, std::uint64_t tick);
/// "on the public network", "in private group NAME", or the place's words.
std::string chat_place_words(const ChatPlace& place);
/// The place a chat place names (0 public, 1 group, 2 this computer, 3 a
/// server, 4 a provider), for the program's place words. Pure.
Place chat_place_as_place(const ChatPlace& place);
/// Opens a folded target or folds an open one.
void fold_toggle(ChatScreenState& chat, BlockKey key);
/// Whether the chat screen moves at `tick`: some message working, a settlement
/// less than 2 ticks old or a receipt less than 3.
bool chat_animated(const ChatScreenState& chat, std::uint64_t tick);
/// The answer texts, oldest first (for the code blocks' numbering).
std::vector<std::string> chat_answer_texts(const ChatScreenState& chat);

}  // namespace tovrin::app::home
