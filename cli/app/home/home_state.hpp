// The home loop's own state and the pieces of it that its keys, slash
// commands, menu and drawing share. Inside the home application only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/app/home/chat.hpp"
#include "cli/app/home/chat_screen.hpp"
#include "cli/app/home/home_app.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/session/slash_table.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::app::home {

/// A cell of the screen: column and row.
struct CellPoint {
  std::uint16_t column = 0, row = 0;
  bool operator==(const CellPoint&) const = default;
};

/// A mouse selection: active, from the anchor to the end, a copy pending.
struct Selection {
  bool active = false;
  CellPoint anchor, end;
  bool copy_pending = false;
};

/// The text of the selected cells of `buf`, rows joined by line feeds, each
/// row's trailing blanks removed; a wide character counted once. Pure.
std::string selection_text(const Selection& selection, const tui::Buffer& buf);
/// Paints the selected cells in `style` (bold, italic and reversed taken off).
void selection_paint(const Selection& selection, tui::Buffer& buf, const tui::Style& style);
/// The selection's look under the theme.
tui::Style selection_style(const tui::Theme& theme);
/// The toast after a copy: "copied {label}", "copied N lines", "copied", or
/// "couldn't reach the clipboard". Pure.
std::string copy_toast_text(std::string_view text, const std::optional<std::string>& label, bool copied);

/// The home slash commands, in the order the menu lists them.
const std::vector<tui::rozadu::SlashCommand>& home_commands();
/// Whether the text is a command being typed: "/" and no white space after it.
bool command_being_typed(std::string_view typed);
/// The commands a typed command word matches, in the table's order.
std::vector<const tui::rozadu::SlashCommand*> home_menu_matches(std::string_view typed);
/// The name, with one blank after it when the command takes an argument.
std::string command_completion(const tui::rozadu::SlashCommand& command);
/// Draws the menu of matching commands ending above row `bottom`.
void draw_command_menu(tui::Buffer& buf, std::string_view typed, std::size_t selected, std::uint16_t bottom,
                       const tui::Theme& theme);
/// The keys help of the home screen and of the chat screen.
const std::vector<std::pair<std::string, std::string>>& home_help_entries();
const std::vector<std::pair<std::string, std::string>>& chat_help_entries();

/// The "/code" text's outcome: plain, another agent, or a task.
HomeOutcome code_task_choice(std::string_view rest);
/// "there's no code {}: this conversation has {}" and the like for "/copy". Pure.
std::string copy_no_code_notice(std::string_view argument, std::size_t blocks);

/// The state the loop owns.
struct HomeState {
  HomeScreen screen = HomeScreen::Home;
  HomeScreen back_to = HomeScreen::Home;
  bool opened_on_host = false;
  HomeSnapshot snapshot;
  bool set_up = false;
  ChatScreenState chat;
  std::string home_typed;
  std::optional<std::string> home_notice;
  std::size_t menu = 0;
  bool help = false;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> toast;
  Selection selection;
  ChatDrawn chat_drawn;
  std::uint64_t tick = 0;
  bool motion = true;
  // The background colour last written to the terminal, by the start or a drawing.
  std::optional<std::uint32_t> background_set;
  std::optional<HomeOutcome> ending;
  // Ctrl+C came once the newest answer was in (settled, failed or stopped):
  // the application ends as soon as that answer is finished.
  bool quit_when_finished = false;
  bool dirty = true;
};

}  // namespace tovrin::app::home
