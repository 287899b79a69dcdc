// The loop checks: their words, the decision between telling and stopping, and
// the checks that live in the turn.
#include "cli/agent/turn/stuck.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

std::uint64_t result_hash(std::string_view tool, std::string_view result) {
  if (tool == "read" || tool == "search") return 0;
  if (tool != "run") return loop_check_hash(result);
  const std::size_t feed = result.find('\n');
  std::string_view first = result.substr(0, feed);
  const std::string_view rest = feed == std::string_view::npos ? std::string_view() : result.substr(feed + 1);
  first = first.substr(0, first.find(','));
  return loop_check_hash(std::string(first) + "\n" + std::string(rest));
}

std::string args_key(std::string_view arguments) {
  std::optional<json::Json> parsed = json::parse_or_none(arguments);
  return parsed ? json::dump_compact(*parsed) : std::string(arguments);
}

// Writes the "stuck" record and sends the note of a verdict.
void tell_person(TurnState& state, const LoopVerdict& verdict) {
  turn_record(state, "stuck", json::Json{{"step", state.steps}, {"said", verdict.note}, {"stopped", verdict.stop}});
  turn_emit(state, verdict.stop ? turn_note_error(verdict.note) : turn_note_info(verdict.note));
}

}  // namespace

std::string loop_kind_person_text(const LoopKind& cause) {
  return std::visit(
      Visit{[](const loop_cause::RepeatedCall& c) { return fmt::format("the same {} call {} times in a row", c.call, c.times); },
            [](const loop_cause::FailingCall& c) {
              return fmt::format("the same {} call failing {} times in a row", c.call, c.times);
            },
            [](const loop_cause::NoRunnableCall& c) {
              return fmt::format("{} steps in a row with no tool call that could run", c.steps);
            },
            [](const loop_cause::BackAndForth& c) {
              return fmt::format("{} and {} back and forth, with the same results", c.first, c.second);
            },
            [](const loop_cause::SummaryAgain&) {
              return std::string("the conversation filled its context again a step after a summary");
            },
            [](const loop_cause::RepeatedAnswer&) { return std::string("an answer that repeated itself"); }},
      cause);
}

std::string loop_kind_model_text(const LoopKind& cause) {
  return std::visit(
      Visit{[](const loop_cause::RepeatedCall& c) {
              return fmt::format("You've made this same call {} times in a row, and it gives the same result each "
                                 "time. Don't make it again: use the result you have, or try another way (another "
                                 "file, another search, another command). If the task is done, answer.",
                                 c.times);
            },
            [](const loop_cause::FailingCall& c) {
              return fmt::format("This same call has failed {} times in a row. Read why above, then change the call "
                                 "or try another way. If you can't, say what stops you and answer.",
                                 c.times);
            },
            [](const loop_cause::NoRunnableCall& c) {
              return fmt::format("You've ended {} steps in a row without a tool call that could run, and the task "
                                 "isn't done. Do one small thing now: a smaller edit, or one command. If you're done, "
                                 "give your answer in a few lines.",
                                 c.steps);
            },
            [](const loop_cause::BackAndForth& c) {
              return fmt::format("You're going back and forth between the same two calls ({} and {}), with the same "
                                 "results each time. Stop, and try another way: read something new, change the code, "
                                 "or answer with what you know.",
                                 c.first, c.second);
            },
            [](const loop_cause::SummaryAgain&) {
              return std::string(
                  "The conversation keeps filling the room the model has: it needed a summary again one step after "
                  "the last. Read less at once (a range, with from and lines), don't read long files or outputs whole "
                  "again, and finish what you can.");
            },
            [](const loop_cause::RepeatedAnswer&) {
              return std::string("Your last answer went round the same words, so it was cut after the first copy. Say "
                                 "each thing once, and try another way.");
            }},
      cause);
}

LoopVerdict loop_check_tell(StuckState& watch, LoopKind cause) {
  const std::string words = loop_kind_person_text(cause);
  if (watch.told)
    return LoopVerdict{true, {}, fmt::format("still going round in circles after being told once: {}; stopped there", words)};
  LoopVerdict verdict{false, loop_kind_model_text(cause),
                      fmt::format("tovrin code is going round in circles: {}; it was told to try another way", words)};
  watch.told = std::move(cause);
  return verdict;
}

std::optional<TaskOutcome> stuck_note_loop(TurnState& state, LoopKind cause) {
  LoopVerdict verdict = loop_check_tell(state.stuck, std::move(cause));
  tell_person(state, verdict);
  if (verdict.stop) return TaskOutcome::limit;
  turn_push_message(state, json::Json{{"role", "user"}, {"content", verdict.advice}});
  return std::nullopt;
}

RepeatedCallAnswer stuck_check_call(TurnState& state, std::string_view tool, std::uint64_t times, bool failing) {
  LoopKind cause = failing ? LoopKind(loop_cause::FailingCall{std::string(tool), times})
                            : LoopKind(loop_cause::RepeatedCall{std::string(tool), times});
  LoopVerdict verdict = loop_check_tell(state.stuck, std::move(cause));
  tell_person(state, verdict);
  if (verdict.stop) return {"not run: the turn stopped here, going round in circles", "not run: repeated", TaskOutcome::limit};
  return {"not run: " + verdict.advice, "not run: repeated", std::nullopt};
}

void loop_check_remember_call(StuckState& watch, std::string_view tool, std::string_view arguments,
                              std::string_view result) {
  watch.recent_calls.push_back(RecentCall{std::string(tool), args_key(arguments), result_hash(tool, result)});
  watch.steps_without_call = 0;
}

std::optional<std::pair<std::string, std::string>> loop_check_back_and_forth(const StuckState& watch) {
  const auto& calls = watch.recent_calls;
  if (calls.size() < 6) return std::nullopt;
  const RecentCall* c = &calls[calls.size() - 6];
  if (c[0].name == c[1].name && c[0].args_key == c[1].args_key) return std::nullopt;
  if (c[2] != c[0] || c[4] != c[0] || c[3] != c[1] || c[5] != c[1]) return std::nullopt;
  return std::pair{c[0].name, c[1].name};
}

bool call_keys_all_same(std::size_t from, const std::vector<std::string>& keys) {
  if (keys.empty() || from > keys.size()) return false;
  return std::all_of(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end(),
                     [&](const std::string& k) { return k == keys.back(); });
}

std::optional<TaskOutcome> stuck_check_loop(TurnState& state) {
  std::optional<std::pair<std::string, std::string>> pair = loop_check_back_and_forth(state.stuck);
  if (!pair) return std::nullopt;
  return stuck_note_loop(state, loop_cause::BackAndForth{pair->first, pair->second});
}

std::optional<TaskOutcome> stuck_check_summary_again(TurnState& state) {
  const std::optional<std::uint64_t> held = std::exchange(state.stuck.steps_since_summary, std::uint64_t(0));
  if (held && *held < 2) return stuck_note_loop(state, loop_cause::SummaryAgain{});
  return std::nullopt;
}

std::optional<TaskOutcome> stuck_check_steps(TurnState& state, std::string& nudge) {
  const std::uint64_t steps = ++state.stuck.steps_without_call;
  if (steps < 2) return std::nullopt;
  LoopVerdict verdict = loop_check_tell(state.stuck, loop_cause::NoRunnableCall{steps});
  tell_person(state, verdict);
  if (verdict.stop) return TaskOutcome::limit;
  nudge += "\n\n" + verdict.advice;
  return std::nullopt;
}

void stuck_count_answer(StuckState& watch) {
  if (watch.steps_since_summary) ++*watch.steps_since_summary;
}

}  // namespace tovrin::agent
