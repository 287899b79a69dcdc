// The window's cards.
#include "cli/tui/watch/watch_cards.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::tui::watch {

namespace card = agent::runner::card;
using agent::runner::CallCard;
using agent::runner::CardAnswer;

std::optional<std::string_view> card_key_answer_word(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"y", "yes"}, {"e", "every_edit"}, {"a", "always"}, {"o", "outside"},
      {"n", "no"},  {"s", "stop"},       {"esc", "stop"}, {"enter", "words"}};
  for (const auto& [k, word] : kWords)
    if (k == key) return word;
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::size_t>> card_offered_answers(const std::vector<std::string_view>& keys) {
  std::vector<std::pair<std::string_view, std::size_t>> offered;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::optional<std::string_view> word = card_key_answer_word(keys[i]);
    if (word && std::ranges::none_of(offered, [&](const auto& o) { return o.first == *word; }))
      offered.emplace_back(*word, i);
  }
  return offered;
}

std::string card_what_text(const CallCard& whole) {
  const CallCard& c = agent::runner::item_follow_link(whole);
  if (const auto* x = std::get_if<card::Change>(&c)) return fmt::format("{} {}", x->tool, x->path);
  if (const auto* x = std::get_if<card::Command>(&c)) return "run " + x->command;
  if (const auto* x = std::get_if<card::CantUndo>(&c)) return "run " + x->command;
  if (const auto* x = std::get_if<card::Model>(&c)) return x->question;
  if (std::holds_alternative<card::Budget>(c)) return "go on past the budget";
  if (const auto* x = std::get_if<card::Reach>(&c)) return "read " + x->what;
  if (const auto* x = std::get_if<card::Fetch>(&c)) return "read " + x->url;
  if (const auto* x = std::get_if<card::Mcp>(&c)) return fmt::format("{}'s {}", x->server, x->tool);
  if (const auto* x = std::get_if<card::Outside>(&c)) return fmt::format("run {} outside the sandbox", x->command);
  if (const auto* x = std::get_if<card::Commit>(&c)) return fmt::format("commit \u201c{}\u201d", x->subject);
  if (std::holds_alternative<card::Verify>(c)) return "commit after the check";
  if (const auto* x = std::get_if<card::Pictures>(&c)) return "send pictures to " + x->place;
  return "a card";
}

std::string card_answer_text(const CardAnswer& answer, const CallCard& card) {
  const std::string what = card_what_text(card);
  std::string words;
  switch (answer.kind) {
    case CardAnswer::Kind::Yes: words = "yes to " + what; break;
    case CardAnswer::Kind::EveryEdit: words = fmt::format("yes to {}, and to every edit in this task", what); break;
    case CardAnswer::Kind::Always: words = fmt::format("yes to {}, and always", what); break;
    case CardAnswer::Kind::Outside: words = fmt::format("yes to {}, once outside the sandbox", what); break;
    case CardAnswer::Kind::No: {
      const std::string reason(trim_white_space(answer.words));
      words = reason.empty() ? "no to " + what : fmt::format("no to {}: {}", what, reason);
      break;
    }
    case CardAnswer::Kind::Stop: words = "stop the task"; break;
    case CardAnswer::Kind::Raise: words = "raise the budget for " + what; break;
    case CardAnswer::Kind::Words: words = "answered " + answer.words; break;
  }
  return "from the window: " + words;
}

std::string_view card_answer_word(const CardAnswer& answer) {
  static constexpr std::string_view kWords[] = {"yes", "every_edit", "always", "no", "stop", "raise", "words", "outside"};
  return kWords[static_cast<std::size_t>(answer.kind)];
}

nlohmann::json card_event(WindowCards& cards, const CallCard& card, const std::vector<CardKeyChoice>& choices) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(cards.mutex);
    number = ++cards.last;
    cards.showing = true;
  }
  nlohmann::json answers = nlohmann::json::array();
  std::vector<std::string_view> keys;
  for (const auto& choice : choices) keys.push_back(choice.first);
  for (const auto& [word, i] : card_offered_answers(keys))
    answers.push_back(nlohmann::json{{"answer", std::string(word)}, {"label", choices[i].second}});
  // The event stream writes every object with its members in byte order, the
  // card's own included; the page reads them by name. A card whose texts
  // aren't UTF-8 can't be written out: the page gets its words without it.
  nlohmann::json question = nullptr;
  try {
    question = nlohmann::json::parse(agent::runner::card_to_json(card).dump(), nullptr, false);
    if (question.is_discarded()) question = nullptr;
  } catch (const nlohmann::json::exception&) {
    question = nullptr;
  }
  return nlohmann::json{{"kind", "card"},
                        {"card", number},
                        {"what", card_what_text(card)},
                        {"question", std::move(question)},
                        {"answers", std::move(answers)}};
}

std::optional<nlohmann::json> card_done_event(WindowCards& cards, std::string_view answer_word) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(cards.mutex);
    if (!cards.showing) return std::nullopt;
    cards.showing = false;
    number = cards.last;
  }
  return nlohmann::json{{"kind", "card_done"}, {"card", number}, {"answer", std::string(answer_word)}};
}

}  // namespace tovrin::tui::watch
