// The credits screen: what can be spent, what the person started with, what
// hosting earned, what is pending and what is set aside, then the account's
// history newest first with the witnesses' mark; a selection moves through it
// and "v" checks the selected entry on this computer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/app/credits/history_rows.hpp"
#include "cli/app/home/home_app.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// A line under the credits, with whether it tells of a problem.
struct CreditsMessage {
  std::string text;
  bool problem = false;
  bool operator==(const CreditsMessage&) const = default;
};

/// The credits screen's state, kept by the home loop.
struct CreditsScreenState {
  credits::HistoryRows history;  // prepared from each snapshot's history
  std::size_t selected = 0;
  std::optional<CreditsMessage> message;
};

/// What a key on the credits screen asks of the loop.
enum class CreditsKeyAction : std::uint8_t { stay, check, leave, quit };
struct CreditsKeyResult {
  CreditsKeyAction action = CreditsKeyAction::stay;
  std::uint64_t index = 0;  // with check: the ledger index of the selected row
  bool operator==(const CreditsKeyResult&) const = default;
};

/// The message while an entry is being checked.
inline constexpr std::string_view kCheckingMessage = "checking it on this computer…";

/// Prepares the history rows of a new snapshot, keeping the selection inside them.
void credits_screen_take(CreditsScreenState& state, const HomeSnapshot& snapshot);

/// A key press on the credits screen: j/k and the arrows move the selection,
/// the page keys by ten, "v" with a row asks for its check (the message becomes
/// `kCheckingMessage`), Ctrl+C quits, any other key clears the message and leaves.
CreditsKeyResult credits_screen_key(CreditsScreenState& state, const tui::KeyEvent& key);
/// Moves the selection by `amount` rows (the wheel, scrolling), within the rows.
void credits_screen_scroll(CreditsScreenState& state, int amount);

/// Draws the credits screen: the account's numbers when `snapshot` has them,
/// else (once tovrin' server was asked) the sentence that they couldn't be read.
void draw_credits_screen(tui::Buffer& buf, const HomeSnapshot& snapshot, const CreditsScreenState& state,
                         const tui::Theme& theme);

}  // namespace tovrin::app::home
