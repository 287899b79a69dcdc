// The home loop as an object: its state, the application interface screens
// call, and the passes (drain, draw, wait, handle). Inside the home
// application only; `home_app_run` drives it on the real terminal and tests
// drive it with events and buffers of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/app/home/home_app.hpp"
#include "cli/app/home/home_state.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// The page colour a theme that paints its own background asks the terminal
/// for: #f3f6f7 by day, #0f2c4a by night.
std::uint32_t home_page_colour(const tui::Theme& theme);

class HomeLoop final : public HomeApp {
 public:
  explicit HomeLoop(HomeLaunch launch, bool motion = true);

  // HomeApp
  const HomeSnapshot& snapshot() const override { return st.snapshot; }
  HomeScreen screen() const override { return st.screen; }
  void open(HomeScreen screen) override;
  void go_back() override;
  void end(HomeOutcome outcome) override;
  void redraw() override { st.dirty = true; }
  void toast(std::string text) override;
  void copy_with_notice(std::string text, std::optional<std::string> label) override;
  void run_off_loop(std::function<std::function<void(HomeApp&)>()> work) override;
  bool set_up_at_start() const override { return st.set_up; }
  bool motion() const override { return st.motion; }
  std::uint64_t tick() const override { return st.tick; }
  const std::string& home_typed() const override { return st.home_typed; }
  const std::optional<std::string>& home_notice() const override { return st.home_notice; }
  HomeScreenView* view(HomeScreen screen) override;
  void chat_command(const ChatCommand& command) override;

  /// Takes in everything the inbox holds (marks a redraw when anything came).
  void drain();
  /// Sets the tick from the time since start and drops an old toast.
  void advance(std::chrono::steady_clock::time_point now);
  /// Whether the current screen moves by itself now.
  bool animated() const;
  /// Draws the current screen, the help or menu, the selection and the toast
  /// into `buf`; a pending copy's text is taken from it before the selection is painted.
  void draw(tui::Buffer& buf, const tui::Theme& theme);
  /// Called once the drawn buffer is on the terminal: starts the copy of the
  /// text a pending copy took (its toast comes through the inbox).
  void drawn();
  /// The colour to write as the terminal's background before a drawing with
  /// `theme`: its page colour when it paints its own background and that
  /// differs from the colour last set (then kept as the last set); else none.
  std::optional<std::uint32_t> background_to_set(const tui::Theme& theme);
  /// The bytes to write about the terminal's background before a drawing with
  /// `theme`: the page colour as `background_to_set` gives it, or, for a theme
  /// that paints no background while a colour is still set, the terminal's own
  /// background back (then nothing is set); none when nothing changes.
  std::optional<std::string> background_write(const tui::Theme& theme);
  /// How long to wait for the next event.
  std::chrono::milliseconds wait_limit() const;
  /// Handles one terminal event.
  void handle(const tui::TermEvent& event);

  // Keys and commands (home_keys.cpp).
  void home_key(const tui::KeyEvent& key);
  void home_mouse(const tui::MouseEvent& mouse);
  void typing_key(const tui::KeyEvent& key);
  void enter();
  void home_slash_command(std::string_view text);
  void chat_scroll(long amount);
  void notice_set(std::string text);

  HomeState st;
  HomeLaunch launch;

 private:
  std::chrono::steady_clock::time_point start_;
  std::optional<std::string> copy_taken_;  // the selection's text, taken by draw for drawn
};

}  // namespace tovrin::app::home
