// The status row's words of the live view: which state wins, its words, the
// working detail with its step, activity, countdown and time waited, and the
// short words of a waiting card that the window title shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/live/live_state.hpp"

namespace tovrin::tui {

/// The working detail before a step's first word comes: the status row's words, the ones a
/// started step sets and the ones the wait notices count from.
inline constexpr std::string_view kFirstWordWait = "waiting for the model's first word";

/// Appends one word in its kind to a status row's list.
void push_status_word(std::vector<StatusWord>& words, std::string text, ColourKind kind);
/// The status row: the state word (strong), its detail (muted), maybe a time. Pure.
std::vector<StatusWord> live_status_words(const LiveFacts& f, std::uint64_t now_ms, std::size_t columns);
/// A waiting card in a few words ("a command: make"). Pure.
std::string pending_card_words(const agent::runner::CallCard& card);
/// The working text and the time it counts from. Pure.
std::pair<std::string, std::optional<std::uint64_t>> working_status_text(const LiveFacts& f, std::uint64_t now_ms);
/// " · 12 s", " · 2 min 5 s", " · 3 min", or "" without a start. Pure.
std::string elapsed_suffix(std::uint64_t now_ms, std::optional<std::uint64_t> start_ms);
/// Whether "working" and the detail fit in `columns`. Pure.
bool working_words_fit(std::size_t columns, std::string_view detail);
std::optional<std::vector<StatusWord>> attempts_status_words(const LiveFacts& f);
std::optional<std::vector<StatusWord>> skill_offer_status_words(const LiveFacts& f);
std::optional<std::vector<StatusWord>> finish_offer_words(const LiveFacts& f);
/// The line of a finish offer that waits for the person: the question
/// ("checks?" or "pull request?", strong) and its details (muted). Checks that
/// wait hide a waiting pull request; nothing when neither waits. Pure.
std::optional<std::vector<StatusWord>> waiting_question_line(const FinishOffer& offer);
/// "up to {} credits" when the place charges, else "no credits where the task runs".
std::string draft_cost_words(const SkillPrompt& offer);

}  // namespace tovrin::tui
