// Whether the person is at this computer: where its idle time can be learned
// (GNOME's idle monitor through gdbus, the login manager's idle hints through
// loginctl, Windows' own idle time through PowerShell inside WSL) and how long
// the person has left it alone. Every answer is worked out afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/app/hosting/outside_command.hpp"

namespace tovrin::app::hosting {

/// Where idleness is learned, in this order.
enum class IdleSource : std::uint8_t {
  Gnome = 0,            // GNOME's Mutter idle monitor answers on the session bus
  DesktopHint = 1,      // a graphical login session of this user: its idle hints
  NoDesktop = 2,        // no graphical session: away for ever
  UnknownDesktop = 3,   // no session list, but a display named: here all the time
  Wsl = 4,              // inside WSL, Windows' idle watcher works
  WslUnseen = 5,        // inside WSL without it: away for ever
};

using IdleDuration = std::chrono::nanoseconds;
/// The largest duration: every threshold says away.
inline constexpr IdleDuration kIdleForever = IdleDuration::max();

/// Detects the source: inside WSL the Windows watcher (nothing else asked);
/// else GNOME when gdbus answers with a number; else the login manager's
/// sessions of this user (a wayland, x11 or mir one: login_session, otherwise
/// no_desktop); without a session list, unknown_desktop when DISPLAY or
/// WAYLAND_DISPLAY is set, else no_desktop. Never fails. Blocking.
IdleSource idle_source_detect();
/// How long the person has left the computer alone; zero when it can't be
/// learned. Never fails. Blocking.
IdleDuration idle_time_for(IdleSource source);

/// From `loginctl show-user … -p IdleHint -p IdleSinceHint`: with the hint
/// "yes" and a start that reads and isn't zero, now minus the start (zero when
/// the start lies ahead); zero otherwise. Pure.
IdleDuration idle_from_login_hints(std::string_view text, std::uint64_t now_us);
/// Mutter's "(uint64 90000,)": milliseconds, or nothing. Pure.
std::optional<std::uint64_t> parse_gnome_idletime(std::string_view text);
/// The value of the first line "KEY=VALUE" of `text`, or nothing. Pure.
std::optional<std::string> key_value_line(std::string_view text, std::string_view key);

// ---- Windows' idle time under WSL ----

/// The script's text, printing one reading (`once`) or one a second until its
/// standard input ends.
std::string powershell_idle_script(bool once);
/// One line of the script: its milliseconds, or nothing (a negative number,
/// text that doesn't read; terminal escapes are taken out first). Pure.
std::optional<IdleDuration> parse_idle_line(std::string_view line);
/// What a reader's thread last read, shared with the reader's owner: the last
/// line's reading (cleared by a line that doesn't read) and when a line last
/// read well.
struct WslIdleReading {
  std::mutex lock;
  std::optional<std::pair<IdleDuration, std::chrono::steady_clock::time_point>> latest;
  std::optional<std::chrono::steady_clock::time_point> last_good;
};

/// One started PowerShell and the thread reading it; dropping it closes its
/// input, kills its group and collects it.
struct WslIdleReader {
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<WslIdleReading> reading;
  PipedChild child;
  WslIdleReader() = default;
  WslIdleReader(const WslIdleReader&) = delete;
  WslIdleReader& operator=(const WslIdleReader&) = delete;
  ~WslIdleReader();
};

/// Starts PowerShell with the script (`once`, or a reading a second) and its
/// reader thread; the error of starting it when it can't be started. Blocking.
std::expected<std::unique_ptr<WslIdleReader>, Error> wsl_reader_start(bool once);
/// Its latest reading when at most 10 s old at `now`, aged by then.
std::optional<IdleDuration> wsl_reader_fresh(const WslIdleReader& reader, std::chrono::steady_clock::time_point now);

/// A watcher: the reader it keeps running, when it last started one, whether
/// it ever had a fresh reading, and what the 3-minute warning counts from. The
/// program keeps one per process behind a lock.
struct WslIdleWatcher {
  std::unique_ptr<WslIdleReader> reader;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  bool answered = false;
  std::chrono::steady_clock::time_point set_up = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_good;  // of any of its readers
  bool warned = false;
  std::function<std::expected<std::unique_ptr<WslIdleReader>, Error>()> starter = [] { return wsl_reader_start(false); };
};

/// One look at `now`: a fresh reading answers; a running reader silent for less
/// than 30 s (since its last good line, or its start) is given time; otherwise a
/// new reader is started, at most once a minute whether the last start worked or
/// not. Blocking (it may start one).
std::optional<IdleDuration> wsl_watcher_poll(WslIdleWatcher& watcher, std::chrono::steady_clock::time_point now);
/// The warning once per watcher, when no reader has read well for 3 minutes at
/// `now` (counted from the watcher's start when none ever did).
std::optional<std::string> wsl_watcher_warning(WslIdleWatcher& watcher, std::chrono::steady_clock::time_point now);

/// Windows' idle time from the process's watcher; zero without a fresh reading.
IdleDuration wsl_idle_time();
/// Whether the watcher can be used: it has answered, or its reader still runs.
bool wsl_idle_ready();
/// A one-off reading within `limit`, looking every 100 ms. Blocking.
std::optional<IdleDuration> wsl_idle_probe(std::chrono::milliseconds limit);
/// Once per process: the warning that Windows' idle time couldn't be read for 3
/// minutes (since the watcher's last good reading, or its start). Blocking.
std::optional<std::string> windows_idle_warning();

/// Whether this program runs inside WSL.
bool wsl_detect();

}  // namespace tovrin::app::hosting
