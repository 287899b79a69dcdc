#include "cli/app/talk/talk_conversation.hpp"

#include <utility>

namespace tovrin::app {

TalkConversation with_model(TalkConversation conversation, std::string model) {
  if (conversation.model) {
    conversation.kept_file.reset();
    conversation.kept_path.reset();
  }
  conversation.model = std::move(model);
  return conversation;
}

TalkConversation apply_model_option(TalkConversation conversation, const TalkSettings& settings) {
  if (!settings.model_name) return conversation;
  return with_model(std::move(conversation), *settings.model_name);
}

ChatScreenState chat_screen_state_new(Place place, std::optional<std::string> model, ThinkLevel level,
                                      std::uint64_t budget) {
  ChatScreenState state;
  state.place = std::move(place);
  state.model = std::move(model);
  state.level = level;
  state.budget = budget;
  return state;
}

}  // namespace tovrin::app
