// The wait notes of a silent model.
#include "cli/session/wait_notices.hpp"

#include <fmt/format.h>

#include <array>

#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/live/live_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::array<std::uint64_t, 3> kWaitNoteSeconds = {20, 60, 180};
// A retry the turn announced is its own word on the wait for a while.
constexpr std::uint64_t kWaitMarkQuietMs = 45'000;

bool waits_on_model_word(std::string_view word) {
  return word == kFirstWordWait || word == "summarising the older steps" || word == "sending" ||
         word.starts_with("thinking") || word.starts_with("writing");
}

}  // namespace

std::optional<std::string> wait_note_next(WaitTracker& tracker, bool waiting, std::uint32_t step,
                                          std::string_view place_words, std::uint64_t now) {
  if (step != tracker.step) {
    tracker.step = step;
    tracker.notes_told = 0;
  }
  if (!waiting) {
    tracker.waiting = false;
    return std::nullopt;
  }
  if (!tracker.waiting) {
    tracker.last_message_ms = std::max(tracker.last_message_ms.value_or(now), now);
    tracker.waiting = true;
  }
  if (!tracker.last_message_ms) return std::nullopt;
  // A mark later than now is one no time has passed since.
  if (tracker.marked_ms && (now < *tracker.marked_ms || now - *tracker.marked_ms < kWaitMarkQuietMs)) return std::nullopt;
  const std::uint64_t seconds = now > *tracker.last_message_ms ? (now - *tracker.last_message_ms) / 1000 : 0;
  if (tracker.notes_told >= kWaitNoteSeconds.size() || seconds < kWaitNoteSeconds[tracker.notes_told]) return std::nullopt;
  const std::string place = place_words.empty() ? std::string("the model's computer") : std::string(place_words);
  ++tracker.notes_told;
  if (tracker.notes_told == 1)
    return fmt::format("no word from the model for {} s ({}): it may still be reading the prompt, or be busy with "
                       "someone else's; esc stops, and nothing is lost",
                       seconds, place);
  return fmt::format("still no word from the model after {} s ({}); esc stops, and the task stays as it is", seconds,
                     place);
}

bool first_word_wait_status(SessionState& state, std::uint64_t now) {
  // The words the status row shows now: a retry's countdown while it runs, and
  // once it is due the wait for the first word, whatever the activity was.
  LiveFacts facts;
  session_wait_facts(state, facts);
  const std::string word = working_status_text(facts, now).first;
  const bool waiting = session_working(state) && !state.own_command_running && !state.card_shown &&
                       !state.trust_ask && waits_on_model_word(word);
  std::optional<std::string> note =
      wait_note_next(state.wait_tracker, waiting, state.step_number, place_label_words(state.place_label), now);
  if (!note) return false;
  session_push_item(state, DimNoteItem{std::move(*note)});
  return true;
}

}  // namespace tovrin::tui::rozadu
