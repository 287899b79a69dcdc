// The home application: the full-screen program a person meets on a terminal
// (home, chat, credits, host, the public network, private groups, account).
// One loop on one thread owns every piece of its state; the command program
// feeds it through a thread-safe inbox and hears from it through callbacks
// that return at once. Each screen is a `HomeScreenView` the loop draws and
// hands keys to; the home and chat screens' typing line, slash commands, help
// and menu are the loop's own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/app/central/entries.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/credits/words.hpp"
#include "cli/app/home/chat_events.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// The screens, numbered as they are named elsewhere.
enum class HomeScreen : std::uint8_t { Home = 0, Credits = 1, Chat = 2, Host = 3, Public = 4, Groups = 5, Account = 6 };
inline constexpr std::size_t kHomeScreenCount = 7;

/// The screen the application opens on; chat may carry a first question.
struct HomeStart {
  HomeScreen screen = HomeScreen::Home;
  std::optional<std::string> question;
  /// The host screen's first notice (the host command's start line).
  std::optional<std::string> host_notice;
  /// `chat --continue N`: the kept conversation to go on from (0, the newest).
  std::optional<std::uint64_t> resume;
};

/// What the loop returns when it ends normally.
struct HomeOutcome {
  enum class Kind : std::uint8_t { Quit, Tree, SetUp, Code };
  enum class CodeKind : std::uint8_t { Plain, Task, Agent };
  Kind kind = Kind::Quit;
  CodeKind code = CodeKind::Plain;
  std::string text;  // the task, or the other agent's name
  /// For `tovrin code`: where the chat's questions went and to which model, so
  /// the session (or the other agent) starts there.
  ChatPlace place;
  std::optional<std::string> model;
  bool operator==(const HomeOutcome&) const = default;
};

/// Jobs served tonight and since when ("HH:MM").
struct Tonight {
  std::uint64_t jobs = 0;
  std::string since;
  bool operator==(const Tonight&) const = default;
};

/// What the command program's data task sends whenever something shown changes.
/// Screens may add fields at the end.
struct HomeSnapshot {
  std::optional<std::uint64_t> spendable;  // millionths of a credit
  std::uint64_t pending = 0;
  std::string title;
  std::string about;
  std::optional<Tonight> tonight;
  std::uint8_t mood = 3;  // working, done, paused, asleep, stopped
  std::string place{"Dozovo"};
  std::optional<std::vector<central::EntryView>> history;
  std::optional<central::ForestView> forest;
  std::optional<std::string> model;
  std::optional<std::string> cost_note;
  std::uint64_t cost_cap = 5'000'000;
  std::int64_t now_s = 0;
  bool set_up = false;
  std::uint8_t species = 2;  // a Mac, an NVIDIA computer, another computer
  std::vector<std::pair<std::string, std::string>> account_rows;
  std::optional<credits::Balances> balances;       // the account's numbers, when read
  // Whether tovrin' server has been asked yet: until then the credits and the
  // public network's numbers are missing because they are on their way, and
  // the screens don't say that the server didn't answer.
  bool central_asked = false;
};

class HomeApp;

/// One screen of the application. All calls come on the loop's thread.
class HomeScreenView {
 public:
  virtual ~HomeScreenView() = default;
  /// Draws the whole screen into `buf` (its area is the window). `frame` is the
  /// animation tick while the screen is animated, else 0.
  virtual void draw(tui::Buffer& buf, HomeApp& app, const tui::Theme& theme, std::uint64_t frame) = 0;
  /// A key press while the screen is shown (never for home and chat, whose
  /// keys are the loop's). The default: Ctrl+C quits, any other key goes back.
  virtual void key(HomeApp& app, const tui::KeyEvent& key);
  /// The wheel (3 rows a notch) and the scroll keys: negative is up.
  virtual void scroll(HomeApp& app, int amount);
  /// Whether the screen moves by itself now; redrawn every tick while it does.
  virtual bool animated(const HomeApp& app) const;
  /// A new snapshot is in place.
  virtual void snapshot_changed(HomeApp& app);
  /// The screen was opened.
  virtual void opened(HomeApp& app);
};

/// The screens a launch draws, by `HomeScreen` number; an empty slot draws a
/// blank page that any key leaves.
using HomeViews = std::array<std::unique_ptr<HomeScreenView>, kHomeScreenCount>;

/// The thread-safe inbox: the command program's tasks (any thread) post here;
/// the loop drains it completely on every pass, in order of arrival.
class HomeInbox {
 public:
  void post_snapshot(HomeSnapshot snapshot);
  void post_chat(ChatEvent event);
  /// Anything else (a ledger check's result, a host view, groups): `apply`
  /// runs on the loop's thread. False, with nothing kept, once closed.
  bool post(std::function<void(HomeApp&)> apply);
  /// As `post`, and the loop's wait for the terminal ends at once: for the
  /// outcome of something the person just did (a copy's toast).
  bool post_now(std::function<void(HomeApp&)> apply);
  /// Everything waiting, oldest first; empties the inbox.
  std::deque<std::function<void(HomeApp&)>> take();
  /// The loop has gone: what waits is dropped and every later post fails.
  void close();
  /// A descriptor for poll(), readable once `post_now` posted since the last
  /// `take`; -1 when none could be made (the loop then waits its time out).
  int wake_fd();

  HomeInbox();
  HomeInbox(const HomeInbox&) = delete;
  HomeInbox& operator=(const HomeInbox&) = delete;
  ~HomeInbox();

 private:
  std::mutex mutex_;
  std::deque<std::function<void(HomeApp&)>> items_;
  bool closed_ = false;
  int wake_fd_ = -1;  // an eventfd, -1 when none could be made
};

/// The launch: what the command program gives the application.
struct HomeLaunch {
  HomeStart start;
  HomeSnapshot snapshot;
  std::shared_ptr<HomeInbox> inbox = std::make_shared<HomeInbox>();
  HomeViews views;
  /// Chat commands (ask, stop, new, thinking, where questions go). Must return at once.
  std::function<void(const ChatCommand&)> chat_command;
  /// The clipboard: blocking; the loop runs it off its thread with a time limit.
  std::function<bool(const std::string&)> clipboard;
  /// The chat's place, model, cost cap and thinking level at start.
  ChatPlace place;
  std::optional<std::string> model;
  std::uint64_t cost_cap = 5'000'000;
  std::uint8_t thinking = 0;
  std::optional<std::string> chat_notice;
  /// A kept conversation's earlier exchanges (question, answer), oldest
  /// first: the chat's first transcript, every answer finished.
  std::vector<std::pair<std::string, std::string>> earlier;
  /// `chat --continue N`: the kept conversation's record file, found before
  /// anything of the screen was made.
  std::optional<std::filesystem::path> kept_file;
};

/// The loop as screens see it. Only the loop's thread calls it.
class HomeApp {
 public:
  virtual ~HomeApp() = default;
  virtual const HomeSnapshot& snapshot() const = 0;
  virtual HomeScreen screen() const = 0;
  /// Opens `screen`, remembering the current one to go back to.
  virtual void open(HomeScreen screen) = 0;
  /// Back to the screen that opened this one (home when none did).
  virtual void go_back() = 0;
  /// Ends the application with `outcome` once the current handler returns.
  virtual void end(HomeOutcome outcome) = 0;
  /// Marks the screen for redrawing.
  virtual void redraw() = 0;
  /// A short notice in the corner for 2.5 seconds.
  virtual void toast(std::string text) = 0;
  /// Copies `text` to the clipboard off the loop's thread and says how it
  /// went in the toast: "copied {label}", "copied N lines", "copied" or
  /// "couldn't reach the clipboard".
  virtual void copy_with_notice(std::string text, std::optional<std::string> label) = 0;
  /// Runs `work` on a thread of its own; the function it returns then runs on
  /// the loop's thread (and the screen is redrawn), the loop woken for it.
  virtual void run_off_loop(std::function<std::function<void(HomeApp&)>()> work) = 0;
  /// Whether the computer was set up when the application started.
  virtual bool set_up_at_start() const = 0;
  /// Whether animation is allowed.
  virtual bool motion() const = 0;
  /// The animation tick: 250 ms steps since the start.
  virtual std::uint64_t tick() const = 0;
  /// The home screen's typing text and notice (drawn by the home screen).
  virtual const std::string& home_typed() const = 0;
  virtual const std::optional<std::string>& home_notice() const = 0;
  /// The view of a screen, to reach its own state (e.g. from an inbox post).
  virtual HomeScreenView* view(HomeScreen screen) = 0;
  /// Sends a chat command through the launch's callback.
  virtual void chat_command(const ChatCommand& command) = 0;
};

/// Runs the application on the calling thread (standard input and output):
/// the terminal set up, the loop, the terminal given back on every way out.
Result<HomeOutcome> home_app_run(HomeLaunch launch);

/// "\e]11;rgb:rr/gg/bb\a" with on, "\e]111\a" with off. Pure.
std::string terminal_background_bytes(bool on, std::uint32_t rgb);
/// Sets the terminal's default background to `rgb` (on) or gives the terminal
/// its own back (off), on standard output; best effort, a failed write is dropped.
void terminal_background_set(bool on, std::uint32_t rgb);

}  // namespace tovrin::app::home
