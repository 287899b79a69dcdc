// One question of `ask` or `chat`: scrubbed, fitted, sent to the public network
// (or a private group), its answer streamed to the person as it comes and kept
// in the conversation's record.
#pragma once

#include <functional>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/ask/conversation.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/route/route.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::groups {
struct RoutingState;
}

namespace tovrin::app::ask {

/// The prompt every question goes with.
inline constexpr std::string_view kTalkSystemPrompt =
    "You are answering in tovrin, a chat in a computer terminal. Your answer is shown as Markdown: headings, bold, "
    "italics, inline code, lists, quotes, tables and fenced code blocks all display well. HTML does not, so never "
    "write tags such as <br>. Keep each table cell to a few words; when an item needs a sentence or more, use a list "
    "instead of a table. Answer at the length the question needs.";

/// The budget of estimated tokens a conversation is fitted to: six tenths of
/// the model's prompt profile's window (14,400 for the 24,000 of every profile).
std::uint64_t talk_fit_budget(std::string_view model, std::optional<std::string_view> family);

/// The newest part of the messages within `budget` estimated tokens, and the
/// note on what was left out. Pure.
struct FitResult {
  std::vector<json::Json> kept;
  std::optional<std::string> note;
};
FitResult conversation_fit(const std::vector<json::Json>& messages, std::uint64_t budget);
/// One question's line in the fit note: white space runs made single, 80 characters at most.
std::string fit_question_line(std::string_view text);

/// What the scrubber has hidden so far, by kind.
std::map<std::string, std::size_t> scrub_tallies(const Scrubber& scrubber);
/// The notice for what one question's scrubbing newly hid; none when nothing.
std::optional<std::string> scrub_notice_text(const std::map<std::string, std::size_t>& before,
                                             const std::map<std::string, std::size_t>& after);

/// "none" at the low level for a model whose prompt profile says its thinking
/// can be switched off (the qwen family), else "low"; "medium" and "high" as they are.
std::string reasoning_effort(ThinkLevel level, std::string_view model, std::optional<std::string_view> family);

/// Where a turn's request goes: the public network through `client`, or a group.
struct TurnPlace {
  std::shared_ptr<central::ServerClient> client;
  std::optional<std::string> group;
  std::shared_ptr<groups::RoutingState> grove;  // the opened group, with `group`
  std::optional<std::string> family;            // the model's family, when the group's computers agree on it
};

/// How one turn ended.
struct TurnOutcome {
  std::string answer;  // placeholders put back
  std::optional<rings::Settlement> settlement;
  std::optional<rings::Counted> counted;
  std::optional<std::string> species;
  std::optional<std::string> failure;
  bool stopped = false;
};

/// What a turn reports while it runs, in this order: `Sending` once before the
/// request goes out (with what scrubbing newly took out, if anything), the job
/// records as their lines come, thinking and answer pieces (never empty,
/// placeholders put back), and at the end `Stopped`, `Failure` and `Settled`
/// when they apply. A routing failure is reported at once as `Failure`.
struct TalkSending {
  std::optional<std::string> notice;
};
struct TalkThinking {
  std::string text;
};
struct TalkAnswer {
  std::string text;
};
struct TalkStopped {};
struct TalkFailure {
  std::string text;
};
using TalkEvent = std::variant<TalkSending, rings::Held, rings::Routed, rings::Counted, TalkThinking, TalkAnswer,
                               TalkStopped, TalkFailure, rings::Settlement>;
/// Receives a turn's events in order, on the turn's task, never concurrently.
using TalkSink = std::function<void(TalkEvent)>;

/// The stop cell of one answer: set to true, it stops that answer. Every copy
/// shares one value; any thread may set it.
using StopCell = Watch<bool>;

/// What waiting on an answer's stream gave: a piece of its bytes, its end, the
/// error it broke off with, or the stop.
struct TurnNext {
  enum class Kind : std::uint8_t { Piece, End, Broke, Stop };
  Kind kind = Kind::End;
  std::string piece;           // with Piece
  std::optional<Error> error;  // with Broke
};

/// The next piece of `stream`, or the stop: waits on both at once and wakes
/// as soon as either comes. The stop is read when the wait begins and after
/// every change of the cell, and wins once it reads true; a change that leaves
/// it false waits on. When the stop wins, the wait on the stream is cancelled
/// (the stream is not read further). Runs on a strand of the caller's executor.
Task<TurnNext> turn_next_or_stop(StopCell stop, AnswerStream& stream);

/// Sends a turn's built request and gives its answer's stream, or the error in
/// the person's words.
using TurnSend = std::function<Task<RouteResult>(json::Json body)>;

/// One turn: every event goes to `sink`; once `stop` reads true the answer
/// ends at once, keeping what came before. Prints nothing itself. Never fails:
/// every failure is the outcome's. The request goes to `place` with `budget`
/// as the most it may hold, the conversation's id as its affinity key.
Task<TurnOutcome> chat_turn(TalkConversation& conversation, std::string question, std::string model, TurnPlace place,
                            ThinkLevel think, std::uint64_t budget, StopCell stop, TalkSink sink);

/// The same turn with its request sent through `send`; `place` names where
/// it went in the records.
Task<TurnOutcome> chat_turn_through(TurnSend send, TalkConversation& conversation, std::string question, std::string model,
                                    const TurnPlace& place, ThinkLevel think, StopCell stop, TalkSink sink);

}  // namespace tovrin::app::ask
