// The tags of the worker's events and the names of the screen's commands.
#include "cli/session/messages.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/terminal_clean.hpp"
#include "base/text.hpp"

namespace tovrin::tui::rozadu {

std::uint8_t worker_event_tag(const WorkerEvent& event) {
  static constexpr std::uint8_t kWorkerEventTags[] = {0, 1, 3, 5, 11, 15, 16, 17, 18, 22, 23, 24, 25, 26, 27, 30, 31, 29, 20, 4, 35, 12, 13, 14, 39, 36, 37, 19, 38, 33, 40, 42, 2, 41, 6, 7, 8, 9, 10, 21, 28, 32, 34};
  static_assert(std::size(kWorkerEventTags) == std::variant_size_v<WorkerEvent>);
  return kWorkerEventTags[event.index()];
}

std::string agent_spec_text(const AgentSpec& spec, bool yours) {
  json::Json j{{"name", spec.name},
               {"description", spec.description},
               {"instructions", spec.instructions},
               {"edits", spec.may_edit},
               {"runs", spec.may_run},
               {"yours", yours}};
  if (spec.model) j["model"] = *spec.model;
  return j.dump();
}

std::optional<std::pair<AgentSpec, bool>> agent_spec_read(std::string_view text) {
  const std::optional<json::Json> parsed = json::parse_or_none(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  AgentSpec spec;
  spec.name = j.value("name", "");
  spec.description = j.value("description", "");
  spec.instructions = j.value("instructions", "");
  spec.may_edit = j.value("edits", false);
  spec.may_run = j.value("runs", false);
  if (const json::Json* m = json::member_at(j, "model"); m && m->is_string()) spec.model = m->get<std::string>();
  return std::pair{std::move(spec), j.value("yours", false)};
}

bool command_for_worker(const SessionCommand& command) {
  return static_cast<std::uint8_t>(command.tag) < 0x48;
}

std::string_view command_tag_name(CommandTag tag) {
  switch (tag) {
    case CommandTag::Message: return "Message";
    case CommandTag::QueueMessage: return "QueueMessage";
    case CommandTag::Stop: return "Stop";
    case CommandTag::StopAfterStep: return "StopAfterStep";
    case CommandTag::Answer: return "Answer";
    case CommandTag::SetMode: return "SetMode";
    case CommandTag::SetThinking: return "SetThinking";
    case CommandTag::SetBudget: return "SetBudget";
    case CommandTag::Undo: return "Undo";
    case CommandTag::Redo: return "Redo";
    case CommandTag::NewTask: return "NewTask";
    case CommandTag::Resume: return "Resume";
    case CommandTag::ResumeNamed: return "ResumeNamed";
    case CommandTag::Rename: return "Rename";
    case CommandTag::Status: return "Status";
    case CommandTag::Tree: return "Tree";
    case CommandTag::Doctor: return "Doctor";
    case CommandTag::TakeBack: return "TakeBack";
    case CommandTag::SendQueuedNow: return "SendQueuedNow";
    case CommandTag::AnswerWords: return "AnswerWords";
    case CommandTag::ConnectKey: return "ConnectKey";
    case CommandTag::RunOwnCommand: return "RunOwnCommand";
    case CommandTag::Batch: return "Batch";
    case CommandTag::Quit: return "Quit";
    case CommandTag::Nothing: return "Nothing";
    default: return "Other";
  }
}

StreamPiece stream_piece_of(const agent::StepEvent& e) {
  StreamPiece piece;
  // Each piece loses its terminal sequences as the whole answer will.
  if (const auto* text = std::get_if<agent::TextPiece>(&e)) {
    piece.text = strip_terminal_controls(text->text);
  } else if (const auto* thinking = std::get_if<agent::ReasoningPiece>(&e)) {
    piece.kind = StreamPiece::Kind::Thinking;
    piece.text = strip_terminal_controls(thinking->text);
  } else if (const auto* notice = std::get_if<agent::StepNotice>(&e)) {
    piece.kind = StreamPiece::Kind::Retry;
    piece.text = outside_line(notice->text);
  } else if (const auto* call = std::get_if<agent::ToolCallPiece>(&e)) {
    piece.kind = StreamPiece::Kind::Call;
    piece.tool = outside_line(call->name);
    piece.text = call->arguments;
    piece.index = static_cast<std::uint32_t>(std::min<std::size_t>(call->position, 63));
  }
  return piece;
}

}  // namespace tovrin::tui::rozadu
