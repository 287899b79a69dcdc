// What the window knows of cards: the page events of a card that comes up and
// one that is settled, the answer words of a card's keys, and the words that
// say what a card is about and what the window answered to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/runner/cards.hpp"

namespace tovrin::tui::watch {

/// The cards the page has been told of: the number of the last one (the
/// first is 1) and whether it is showing. Any thread.
struct WindowCards {
  std::mutex mutex;
  std::uint64_t last = 0;
  bool showing = false;
};

/// One answer a card offers as the terminal shows it: its key ("y", "esc",
/// "enter" …) and its words.
using CardKeyChoice = std::pair<std::string, std::string>;

/// The page's word for a card's key: y "yes", e "every_edit", a "always", o
/// "outside", n "no", s and esc "stop", enter "words"; none for the rest.
std::optional<std::string_view> card_key_answer_word(std::string_view key);

/// The answers a card's keys offer, in the keys' order, each word once: the
/// word and the index of the first key that offers it. Keys without a word
/// offer none.
std::vector<std::pair<std::string_view, std::size_t>> card_offered_answers(const std::vector<std::string_view>& keys);

/// What a card is about, in a few words ("run cargo test", "edit src/a.rs" …);
/// a hooked card speaks of the card it wraps.
std::string card_what_text(const agent::runner::CallCard& card);

/// The transcript's line for an answer given from the window:
/// "from the window: yes to run cargo test" and the like.
std::string card_answer_text(const agent::runner::CardAnswer& answer, const agent::runner::CallCard& card);

/// The page event of a card on its way to the screen: the next number, what
/// it is about, the card as JSON and the answers the page may give (each word
/// once, in the terminal's order). Marks the card as showing.
nlohmann::json card_event(WindowCards& cards, const agent::runner::CallCard& card,
                          const std::vector<CardKeyChoice>& choices);

/// The page event of the card showing being settled by `answer_word`
/// ("yes" … "stop"); nothing when no card shows.
std::optional<nlohmann::json> card_done_event(WindowCards& cards, std::string_view answer_word);

/// The page's word for an answer ("yes", "every_edit", "always", "no",
/// "stop", "raise", "words", "outside").
std::string_view card_answer_word(const agent::runner::CardAnswer& answer);

}  // namespace tovrin::tui::watch
