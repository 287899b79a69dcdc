// The least each later part of tovrin code gives the turn in this build.
#include "cli/agent/turn/seams.hpp"

#include "cli/agent/turn/conversation.hpp"

namespace tovrin::agent {

MessagePictures turn_pictures_parts(TurnState&, std::string_view) { return {}; }

Task<std::pair<PicturesAnswer, std::optional<TaskOutcome>>> turn_ask_send_pictures(TurnState&,
                                                                                   const MessagePictures&) {
  co_return std::pair<PicturesAnswer, std::optional<TaskOutcome>>{PicturesAnswer::send, std::nullopt};
}

Task<std::vector<HelperJobResult>> sprout_jobs_start(TurnState&, const std::vector<AgentKind>& agents, std::string,
                                                     std::uint64_t, StopSignal) {
  std::vector<HelperJobResult> results;
  for (const AgentKind& agent : agents)
    results.push_back(HelperJobResult{agent.name, 0, std::nullopt, std::nullopt,
                                      "it didn't start: this build of tovrin code can't start helpers yet"});
  co_return results;
}

Task<std::optional<TaskOutcome>> turn_second_look(TurnState&, std::shared_ptr<ModelClient>, TaskOutcome, StopSignal) {
  co_return std::nullopt;
}

void memory_notes_from_message(TurnState&) {}
Task<void> turn_skills_after(TurnState&, StopSignal) { co_return; }

}  // namespace tovrin::agent
