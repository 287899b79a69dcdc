// The host screen of the home application: what this computer does while the
// person is away, drawn from one `HostScreenView` on every pass of the home
// loop, and what its keys do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_view.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::hosting {

/// The person's pause as the screen shows it.
enum class HostScreenPause : std::uint8_t { until_resumed, until_time, none };

/// What the host screen reads, kept by the home application.
struct HostScreenView {
  HostScreenPause pause = HostScreenPause::none;
  std::uint64_t until_ms = 0;
  std::string title;
  std::string status;   // may begin with the mood's word and ": "
  std::uint64_t jobs = 0;
  std::optional<std::string> since;
  std::uint8_t mood = 3;  // working, done, paused, asleep, stopped
  std::vector<HostEventLine> moments;  // the last day's, oldest first
  std::optional<std::string> serves_from;
  std::optional<std::string> notice;
  bool hosting = false;
  bool at_login = false;
  std::uint8_t species = 2;  // a Mac, an NVIDIA computer, another computer
  std::vector<HostSection> sections;
};

/// The screen's view of a host view: its line, pause, hours, moments and
/// sections; no notice. Pure but for the local time zone.
HostScreenView host_screen_view_of(const HostView& view);


/// The schedule notes: the hours, the start at login, the pause. Pure but for the zone.
std::vector<std::string> host_notes(const HostScreenView& view);

/// Draws the whole screen into `buf`. `frame` is 0 when nothing moves. Pure but for the zone.
void draw_host_screen(tui::Buffer& buf, const HostScreenView& view, const tui::Theme& theme, std::uint64_t frame);

/// Whether two views say the same thing where a notice is concerned: the same
/// mood, status, and jobs counted since the same moment.
bool host_screen_same_news(const HostScreenView& shown, const HostScreenView& incoming);
/// The newest view takes the place of the shown one; the shown notice stays
/// while the news is the same.
void host_screen_take(HostScreenView& shown, HostScreenView incoming);

/// A key on the host screen, as far as the screen tells them apart.
enum class HostScreenKey : std::uint8_t { pause, resume, stop, leave, other };
/// "p", "r" and "s" as themselves; "q", Ctrl+Q and Esc leave; anything else is other.
HostScreenKey host_screen_key_of(const tui::KeyEvent& key);
/// What a key asks of hosting.
enum class HostScreenAct : std::uint8_t { none, pause_hour, resume, stop };
struct HostKeyOutcome {
  HostScreenAct act = HostScreenAct::none;
  bool leave = false;
};
/// One key on the host screen: disarms (or arms) the stop, sets or clears the
/// notice in `view`, and says what hosting is asked to do.
HostKeyOutcome host_screen_key(HostScreenView& view, bool& stop_armed, HostScreenKey key);

}  // namespace tovrin::app::hosting
