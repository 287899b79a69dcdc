// The watch page's messages of a session's worker.
#include "cli/app/code/watch_page.hpp"

#include <fmt/format.h>

#include "cli/app/code/run_printer.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/tui/watch/watch_enrich.hpp"

namespace tovrin::app::code {

namespace {

namespace rz = tui::rozadu;
namespace card = agent::runner::card;
using agent::runner::CallCard;

template <class... F>
struct PageVisit : F... {
  using F::operator()...;
};
// clang 16 deduces no aggregate's arguments by itself.
template <class... F>
PageVisit(F...) -> PageVisit<F...>;

// The share a context part's kind counts in.
const char* page_share_of(const nlohmann::json& kind) {
  if (!kind.is_string()) return "talk";
  const std::string& k = kind.get_ref<const std::string&>();
  if (k == "result" || k == "attached") return "read";
  static constexpr std::string_view kInstructions[] = {"map",   "card",    "notes",   "tools",   "hooks",
                                                       "rozadu", "project", "outline", "context", "instructions"};
  for (std::string_view word : kInstructions)
    if (k == word) return "instructions";
  return "talk";
}

// A turn's record as the page reads it: the context's parts as shares and a
// count, the starting model in short.
nlohmann::json page_record(const agent::Event& event) {
  nlohmann::json record = event_to_json(event);
  const std::string type = record.value("type", "");
  if (type == "context") {
    if (auto parts = record.find("parts"); parts != record.end()) {
      if (parts->is_array()) record["shares"] = context_shares(*parts);
      record["parts"] = parts->is_array() ? parts->size() : 0;
    }
  } else if (type == "task_started") {
    if (auto model = record.find("model"); model != record.end() && model->is_string())
      record["model_words"] = short_model_name(model->get_ref<const std::string&>());
  }
  return record;
}

nlohmann::json page_turn_message(const agent::Event& event) {
  nlohmann::json message{{"kind", "event"}, {"event", page_record(event)}};
  // An edit takes its HTML where the folder is known (`watch_page_events`).
  if (!std::holds_alternative<agent::events::Edit>(event)) tui::watch::watch_page_enrich(message, std::nullopt);
  return message;
}

std::optional<nlohmann::json> page_stream_message(const rz::StreamPiece& piece) {
  // A piece with no text (the stream's opening one) tells the page nothing.
  if (piece.text.empty()) return std::nullopt;
  if (piece.kind == rz::StreamPiece::Kind::Reply)
    return nlohmann::json{{"kind", "partial"}, {"part", "text"}, {"piece", piece.text}};
  if (piece.kind == rz::StreamPiece::Kind::Thinking)
    return nlohmann::json{{"kind", "partial"}, {"part", "thinking"}, {"piece", piece.text}};
  return std::nullopt;
}

nlohmann::json page_status_message(const rz::StatusFacts& facts) {
  static constexpr const char* kModes[] = {"plan", "ask", "go"};
  return nlohmann::json{{"kind", "status"},
                        {"mode", facts.mode < 3 ? kModes[facts.mode] : "ask"},
                        {"effort", facts.thinking},
                        {"budget_micro_credits", facts.budget},
                        {"spent_micro_credits", facts.spent},
                        {"window", facts.window},
                        {"prompt", facts.next_request}};
}

}  // namespace

nlohmann::json context_shares(const nlohmann::json& parts) {
  std::uint64_t read = 0, instructions = 0, talk = 0;
  if (parts.is_array())
    for (const nlohmann::json& part : parts) {
      if (!part.is_object()) continue;
      std::uint64_t tokens = 0;
      if (auto found = part.find("tokens"); found != part.end() && found->is_number_unsigned())
        tokens = found->get<std::uint64_t>();
      else if (found != part.end() && found->is_number_integer() && found->get<std::int64_t>() >= 0)
        tokens = std::uint64_t(found->get<std::int64_t>());
      const auto kind = part.find("kind");
      const char* share = page_share_of(kind == part.end() ? nlohmann::json() : *kind);
      (share[0] == 'r' ? read : share[0] == 'i' ? instructions : talk) += tokens;
    }
  return nlohmann::json{{"read", read}, {"instructions", instructions}, {"talk", talk}};
}

std::string watch_question_what(const CallCard& whole) {
  return std::visit(
      PageVisit{[](const card::Change& x) { return fmt::format("{} {}", x.tool, x.path); },
            [](const card::Command& x) { return "run " + x.command; },
            [](const card::Model& x) { return x.question; },
            [](const card::Budget&) { return std::string("the budget is reached"); },
            [](const card::Reach& x) { return "read " + x.what; },
            [](const card::Mcp& x) { return fmt::format("{}'s {}", x.server, x.tool); },
            [](const card::Outside& x) { return fmt::format("run {} outside the sandbox", x.command); },
            [](const card::Commit& x) { return fmt::format("commit \"{}\"", x.subject); },
            [](const card::CantUndo& x) { return fmt::format("run {}, which undo can't take back", x.command); },
            [](const std::shared_ptr<const card::Hooked>& x) {
              return x ? watch_question_what(x->card) : std::string("a question");
            },
            [](const card::Verify&) { return std::string("a question"); },
            [](const card::Pictures& x) { return "send pictures to " + x.place; },
            [](const card::Fetch& x) { return "read " + x.url; }},
      whole);
}

nlohmann::json watch_using_message(std::string_view model, std::string_view place_label) {
  return nlohmann::json{{"kind", "using"}, {"model", model}, {"place", agent::model_place_words(place_label)}};
}

std::optional<nlohmann::json> watch_page_message(const rz::WorkerEvent& message) {
  namespace we = rz::worker_events;
  // The kinds the page shows; every other kind, and those the worker gains
  // later, gives none.
  return std::visit(
      PageVisit{[](const we::Turn& x) -> std::optional<nlohmann::json> { return page_turn_message(x.event); },
            [](const we::Card& x) -> std::optional<nlohmann::json> {
              return nlohmann::json{{"kind", "question"}, {"what", watch_question_what(x.card)}};
            },
            [](const we::Settings& x) -> std::optional<nlohmann::json> { return page_status_message(x.facts); },
            [](const we::Note& x) -> std::optional<nlohmann::json> {
              return nlohmann::json{{"kind", "said"}, {"text", x.text}, {"error", x.is_error}};
            },
            [](const we::Stream& x) { return page_stream_message(x.piece); },
            [](const we::Switched& x) -> std::optional<nlohmann::json> {
              return watch_using_message(short_model_name(x.model), x.place_label);
            },
            [](const we::TurnClosed&) -> std::optional<nlohmann::json> { return nlohmann::json{{"kind", "idle"}}; },
            [](const auto&) -> std::optional<nlohmann::json> { return std::nullopt; }},
      message);
}

std::optional<nlohmann::json> watch_page_events(WatchPageState& state, const rz::WorkerEvent& message,
                                                std::uint64_t now_ms) {
  namespace we = rz::worker_events;
  std::optional<nlohmann::json> out;
  if (const auto* turn = std::get_if<we::Turn>(&message)) {
    if (std::holds_alternative<agent::events::StepStarted>(turn->event)) state.step.clear();
    if (std::holds_alternative<agent::events::StepDone>(turn->event)) state.step.watch_phase_close(now_ms);
    out = watch_page_message(message);
    if (std::holds_alternative<agent::events::Edit>(turn->event)) tui::watch::watch_page_enrich(*out, state.folder);
    if (std::holds_alternative<agent::events::StepDone>(turn->event))
      if (nlohmann::json phases = state.step.phases_take(); !phases.empty()) (*out)["event"]["phases"] = std::move(phases);
  } else if (const auto* stream = std::get_if<we::Stream>(&message)) {
    switch (stream->piece.text.empty() && stream->piece.kind != rz::StreamPiece::Kind::Call
                ? rz::StreamPiece::Kind::Retry
                : stream->piece.kind) {
      case rz::StreamPiece::Kind::Reply:
        state.step.watch_phase_enter("answer", now_ms);
        out = watch_page_message(message);
        break;
      case rz::StreamPiece::Kind::Thinking:
        state.step.watch_phase_enter("thinking", now_ms);
        out = watch_page_message(message);
        break;
      case rz::StreamPiece::Kind::Call:
        out = state.step.piece(stream->piece.tool, stream->piece.text, stream->piece.index, now_ms);
        break;
      default: break;
    }
  } else {
    if (std::holds_alternative<we::TurnClosed>(message)) state.step.clear();
    out = watch_page_message(message);
  }
  if (out) (*out)["at"] = now_ms;
  return out;
}

}  // namespace tovrin::app::code
