// The chat conversation of the home application.
#include "cli/app/home/chat.hpp"
#include "cli/app/home/chat_events.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::home {

bool ChatExchange::in_progress() const { return !settled && !error && !stopped && !finished; }

bool ChatExchange::under_way() const { return routed.has_value() || (place.kind == 1 && !answer.empty()); }

bool ChatScreenState::answer_coming() const { return !messages.empty() && !messages.back().finished; }
bool ChatScreenState::answer_stoppable() const { return !messages.empty() && messages.back().in_progress(); }

ChatScreenState chat_screen_state_new(ChatPlace place, std::optional<std::string> model, ThinkLevel level,
                                      std::uint64_t budget) {
  ChatScreenState chat;
  chat.place = std::move(place);
  chat.model = std::move(model);
  chat.thinking = static_cast<std::uint8_t>(level);
  chat.cost_cap = budget;
  return chat;
}

void chat_push_question(ChatScreenState& chat, std::string text) {
  ChatExchange message;
  message.place = chat.place;
  if (message.place.kind != 1 && message.place.kind != 3 && message.place.kind != 4) message.place.name.clear();
  message.question = std::move(text);
  chat.messages.push_back(std::move(message));
  chat.pinned = false;
  chat.notice.reset();
}

void chat_server_note_apply(ChatScreenState& chat, const std::optional<std::string>& note) {
  const bool ours = chat.notice && (*chat.notice == kAskingServerNotice || chat.notice == chat.server_notice);
  if (note) chat.notice = note;
  else if (ours) chat.notice.reset();
  chat.server_notice = note;
}

void chat_ask(ChatScreenState& chat, std::string text) {
  if (chat.answer_coming()) {
    chat.notice = std::string(kOneQuestionAtATime);
    return;
  }
  chat_push_question(chat, text);
  if (chat.send) chat.send(ChatAsk{std::move(text)});
}

Place chat_place_as_place(const ChatPlace& place) {
  switch (place.kind) {
    case 0: return Place{Place::Kind::PublicNetwork, {}};
    case 1: return Place{Place::Kind::PrivateGroup, place.name};
    case 2: return Place{Place::Kind::ThisComputer, {}};
    case 3: return Place{Place::Kind::YourServer, place.name};
    default: return Place{Place::Kind::ProviderApi, place.name};
  }
}

std::string chat_place_words(const ChatPlace& place) {
  if (place.kind == 0) return "on the public network";
  if (place.kind == 1) return "in private group " + place.name;
  return tui::place_where_words(place_label_of(chat_place_as_place(place)));
}

void fold_toggle(ChatScreenState& chat, BlockKey key) {
  if (!chat.folded.erase(key)) chat.folded.insert(key);
}

void chat_apply_event(ChatScreenState& chat, const ChatEvent& event, std::uint64_t tick) {
  ChatExchange* newest = chat.messages.empty() ? nullptr : &chat.messages.back();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ChatPlaceEvent>) {
          chat.place = e.place;
          chat.model = e.model;
          chat.notice = fmt::format("questions go to {} {}", e.model, chat_place_words(e.place));
        } else if constexpr (std::is_same_v<E, ChatNoticeEvent>) {
          chat.notice = e.text;
        } else if constexpr (std::is_same_v<E, ChatBalanceEvent>) {
          chat.spendable = e.amount;
        } else if constexpr (std::is_same_v<E, ChatReceiptEvent>) {
          for (ChatExchange& m : chat.messages) {
            if (m.settled && m.settled->job == e.job) {
              m.receipt = e.receipt;
              m.receipt_tick = tick;
              break;
            }
          }
        } else {
          if (newest == nullptr) return;  // about a message that isn't there
          if constexpr (std::is_same_v<E, ChatQuestionNoteEvent>) newest->question_note = e.text;
          else if constexpr (std::is_same_v<E, ChatHeldEvent>) newest->held = e.held;
          else if constexpr (std::is_same_v<E, ChatRoutedEvent>) newest->routed = e.routed;
          else if constexpr (std::is_same_v<E, ChatAnswerEvent>) newest->answer += e.text;
          else if constexpr (std::is_same_v<E, ChatThinkingEvent>) newest->thinking += e.text;
          else if constexpr (std::is_same_v<E, ChatCountedEvent>) newest->counted = e.counted;
          else if constexpr (std::is_same_v<E, ChatSettledEvent>) {
            newest->settled = e.settled;
            newest->settled_tick = tick;
          } else if constexpr (std::is_same_v<E, ChatFailedEvent>) newest->error = e.text;
          else if constexpr (std::is_same_v<E, ChatStoppedEvent>) newest->stopped = true;
          else if constexpr (std::is_same_v<E, ChatFinishedEvent>) newest->finished = true;
        }
      },
      event);
}

bool chat_animated(const ChatScreenState& chat, std::uint64_t tick) {
  for (const ChatExchange& m : chat.messages) {
    if (m.working()) return true;
    if (m.settled_tick && tick < *m.settled_tick + 2) return true;
    if (m.receipt_tick && tick < *m.receipt_tick + 3) return true;
  }
  return false;
}

std::vector<std::string> chat_answer_texts(const ChatScreenState& chat) {
  std::vector<std::string> texts;
  texts.reserve(chat.messages.size());
  for (const ChatExchange& m : chat.messages) texts.push_back(m.answer);
  return texts;
}

}  // namespace tovrin::app::home
