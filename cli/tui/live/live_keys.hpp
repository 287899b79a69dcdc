// The answer keys row of the live view: the answers whatever waits offers, each
// key with what it does, shortened to the window, and what the row shows when
// nothing waits. The line-mode loop asks the same builders for its prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/live/live_state.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// One answer key: "y", "enter", "esc", "tab" …, and what it does.
struct Choice {
  std::string key, label;
  bool operator==(const Choice&) const = default;
};
using ChoiceSet = std::vector<Choice>;

/// The answers a card offers, in the order shown (a hook's card is looked
/// through to the card it wraps). Pure.
ChoiceSet card_choices(const agent::runner::CallCard& card);
/// The same answers in fewer words, for a narrow window. Pure.
ChoiceSet card_choices_short(const agent::runner::CallCard& card);
ChoiceSet tour_choices(std::uint32_t page);
ChoiceSet folder_files_choices();
ChoiceSet budget_card_choices(std::uint64_t raise_micro);
ChoiceSet plan_choices();
ChoiceSet plan_choices_short(std::string_view fresh);
ChoiceSet going_back_choices(const LiveFacts& f);
ChoiceSet finish_offer_choices(const LiveFacts& f);
ChoiceSet push_choices(const FinishOffer& offer);
ChoiceSet skill_choices(const LiveFacts& f);
/// The same sets from the records the line-mode loop keeps of its prompts: the
/// going-back stage, the "two attempts?" offer and two finished attempts; the
/// finish offer; the skill prompt. Pure.
ChoiceSet going_back_choices_line(GoingBackStage stage, bool try_offer, bool attempts_done);
ChoiceSet finish_offer_choices_line(const std::optional<FinishOffer>& offer);
ChoiceSet skill_choices_line(const std::optional<SkillPrompt>& prompt);

/// Columns a set takes: each key and label plus 4.
std::size_t choice_set_width(const ChoiceSet& set);
/// The set as one plain line: each key and its label, three spaces between
/// answers (empty for an empty set). Pure.
std::string choice_set_line(const ChoiceSet& set);
/// Whether the waiting card or plan takes a comment ("tab").
bool comment_applies(const LiveFacts& f);
/// The set the row offers at `avail` columns: chosen, the comment key added
/// when it fits, shortened until it fits or only keys that stay are left. Pure.
ChoiceSet answer_keys_choices(const LiveFacts& f, std::size_t avail);

/// The last line of a reply being streamed that holds more than white space,
/// trimmed: what the answer keys row shows of it (none: nothing yet). Pure.
std::optional<std::string> reply_last_line(std::string_view reply);

/// The columns the answer keys row has in a live view `width` columns wide:
/// what lies right of the view's left column, less one. Pure.
std::size_t answer_keys_room(std::uint16_t width);

/// Draws the answer keys row at (left, row): the keys, or the typing note, the
/// reply's last line or the notice when nothing waits.
void answer_keys_row_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f, const Theme& theme);

}  // namespace tovrin::tui
