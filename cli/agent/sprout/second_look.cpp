// The second look's kind, its transcript and job, its test of a report, and
// the step of the turn's finish that runs it.
#include "cli/agent/sprout/second_look.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/sprout/request.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/finish.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped_text.hpp"

namespace tovrin::agent::sprout {
namespace {

constexpr std::uint64_t kSecondLookTokens = 3000;
constexpr std::size_t kSecondLookReportChars = 3000;

bool ascii_punctuation(unsigned char c) { return c > 0x20 && c < 0x7f && !std::isalnum(c); }

}  // namespace

AgentKind second_look_prompt() {
  AgentKind kind;
  kind.name = "second look";
  kind.description = "flags what tovrin code's last steps might have missed";
  kind.tools = {"Read", "Grep", "Glob"};
  kind.file = "tovrin code";
  kind.instructions =
      "You are a second look. The person turned you on to read tovrin code's last steps on their task, after it "
      "finished, and to flag what it might have missed. Check the work against what the person asked:\n"
      "- each thing they asked for: done, or not;\n"
      "- what uses something that changed: changed too, or not, tests, docs and examples that name it among them;\n"
      "- an error, a failing test or a refusal in the results that was passed over;\n"
      "- a claim in its last answer that the steps don't show.\n"
      "Look at the files, or run git diff, where the transcript isn't enough. Flag only what you can point to: at most "
      "five points, one line each, naming the place as path:line. If nothing seems missed, answer only: Nothing to "
      "flag.";
  return kind;
}

std::string strip_markdown_marks(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text)
    if (c != '#' && c != '*' && c != '_' && c != '`') plain.push_back(c);
  return plain;
}

bool second_look_nothing_to_flag(std::string_view report) {
  const std::string plain = strip_markdown_marks(report);
  const std::string text = ascii_lower(trim_white_space(plain));
  constexpr std::string_view kWords = "nothing to flag";
  if (!text.starts_with(kWords)) return false;
  // What follows may be white space of any kind (Unicode spaces among it) and ASCII punctuation.
  std::string_view rest = std::string_view(text).substr(kWords.size());
  while (!rest.empty()) {
    if (ascii_punctuation(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
      continue;
    }
    const std::string_view spaces = trim_white_space_start(rest);
    if (spaces.size() == rest.size()) return false;
    rest = spaces;
  }
  return true;
}

std::string second_look_transcript(const std::vector<json::Json>& messages, std::size_t from, std::string_view asked) {
  std::vector<json::Json> turn;
  if (from < messages.size()) turn.assign(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
  const std::string header = "[The person]: " + std::string(trim_white_space(asked));
  std::string body = sprout_transcript_text(turn);
  std::size_t dropped = 0;
  while (bytes_token_estimate(header.size()) + bytes_token_estimate(body.size()) > kSecondLookTokens &&
         turn.size() > 1) {
    turn.erase(turn.begin());
    ++dropped;
    body = sprout_transcript_text(turn);
  }
  if (dropped == 0) return header + "\n\n" + body;
  return fmt::format("{}\n\n({} earlier messages of this turn left out)\n\n{}", header, dropped, body);
}

std::string second_look_job_text(std::string_view transcript) {
  return fmt::format(
      "Second look: read tovrin code's last steps on this task and flag what it might have missed.\n\nWhat the person "
      "asked, and what tovrin code did, between the lines:\n\n---\n{}\n---",
      transcript);
}

SecondLookEstimate second_look_estimate(const TurnState& state) {
  const AgentKind kind = second_look_prompt();
  std::uint64_t t = bytes_token_estimate(sprout_system_prompt().size()) +
                    bytes_token_estimate(sprout_kind_prompt(kind, false, false).size());
  for (const PromptSection& part : rozadu_system_prompt(state.options.mode != TaskMode::plan, state.facts, std::nullopt))
    if (part.kind == "project") {
      t += bytes_token_estimate(part.text.size());
      break;
    }
  t += bytes_token_estimate(json::dump_compact(json::Json(sprout_tool_definitions())).size());
  t += bytes_token_estimate(second_look_job_text("").size());
  SecondLookEstimate e;
  e.has_turns = !state.marks.empty();
  if (e.has_turns) {
    const MessageMark& mark = state.marks.back();
    const std::string turn = second_look_transcript(state.messages.all(), mark.at, mark.text);
    t += std::min(kSecondLookTokens, bytes_token_estimate(turn.size()));
  } else {
    t += kSecondLookTokens;
  }
  const auto whole = [](double x) -> std::uint64_t {
    const double up = std::ceil(x);
    if (!(up > 0)) return 0;
    if (up >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(up);
  };
  const std::uint64_t read = whole((3.0 * static_cast<double>(t) + 2800.0) * state.tokens_factor);
  const std::uint64_t written = whole(1200.0 * state.tokens_factor);
  e.tokens = saturating_add(read, written);
  if (state.options.on_public_network) {
    e.priced = true;
    e.cost = saturating_add(saturating_mul(read, state.step_prices.first), saturating_mul(written, state.step_prices.second));
  }
  e.limit = turn_credits_left(state) / 4;
  e.on = state.options.second_look ? 1 : 0;
  return e;
}

}  // namespace tovrin::agent::sprout

namespace tovrin::agent {

Task<std::optional<TaskOutcome>> turn_second_look(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  TaskOutcome outcome, StopSignal stop) {
  if (outcome != TaskOutcome::done || !state.options.second_look || state.options.mode == TaskMode::plan ||
      state.marks.empty())
    co_return std::nullopt;
  const MessageMark& mark = state.marks.back();
  const std::vector<json::Json>& messages = state.messages.all();
  // A mark read back without the person's words has nothing to hold the turn against.
  if (mark.text.empty() || mark.at >= messages.size()) co_return std::nullopt;
  if (!turn_made_tool_call(state)) co_return std::nullopt;
  const std::string job = sprout::second_look_job_text(sprout::second_look_transcript(messages, mark.at, mark.text));
  const std::uint32_t number = ++state.sprout_counter;
  std::vector<sprout::SproutJob> jobs;
  jobs.push_back(sprout::sprout_job_new(number, "second look", job, turn_credits_left(state) / 4,
                                        sprout::second_look_prompt()));
  std::vector<sprout::SproutJobResult> ends = co_await sprout::sprout_jobs_wait(state, std::move(jobs), client, stop, state.steps);
  std::string report, failure;
  for (const sprout::SproutJobResult& end : ends) {
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, end.spent);
    if (end.prices) state.step_prices = *end.prices;
    if (sprout::sprout_job_has_text(end)) report = std::string(trim_white_space(end.report));
    else if (!end.why.empty()) failure = end.why;
  }
  if (stop.stopped()) {
    turn_emit(state, turn_note_info("you stopped the second look; the turn stands as it ended"));
    co_return std::nullopt;
  }
  if (report.empty()) {
    const std::string why = failure.empty() ? std::string("it ended without a report") : tools::rozadu_words_for_person(failure);
    turn_emit(state, turn_note_info(fmt::format("the second look didn't report: {}; the turn stands as it ended", why)));
    co_return std::nullopt;
  }
  if (sprout::second_look_nothing_to_flag(report)) {
    turn_emit(state, turn_note_info("the second look found nothing to flag"));
    co_return std::nullopt;
  }
  std::string kept = first_chars(report, sprout::kSecondLookReportChars);
  if (kept.size() < report.size()) kept += " (cut short here)";
  turn_push_message(state,
                    json::Json{{"role", "user"},
                               {"content",
                                "(A second look, a helper the person turned on, read your last steps and flags what you "
                                "might have missed. It only looked, and may be wrong: check each point, fix what's real, "
                                "and say in a line which don't apply.)\n" +
                                    kept},
                               {"tovrin_part", "second_look"}});
  turn_emit(state, turn_note_info("the second look flagged what might be missed: tovrin code checks it once"));
  co_return co_await turn_step_loop(state, std::move(client), std::move(stop));
}

}  // namespace tovrin::agent
