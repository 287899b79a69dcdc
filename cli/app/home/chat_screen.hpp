// The chat screen: the conversation's rows, scrolled, with the typing line,
// the cost line and the foot; it reports where the clickable rows landed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cli/app/home/chat.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::home {

/// Where a draw put the clickable rows, and how the lines were scrolled.
struct ChatDrawn {
  std::vector<std::pair<std::uint16_t, BlockKey>> code_targets;      // screen row, block
  std::vector<std::pair<std::uint16_t, BlockKey>> thinking_targets;  // screen row, message
  std::size_t first_shown = 0;
  std::size_t lines = 0;    // all the conversation's lines
  std::size_t visible = 0;  // the rows they are shown in
};

/// Draws the whole chat screen.
ChatDrawn draw_chat_screen(tui::Buffer& buf, const ChatScreenState& chat, const tui::Theme& theme,
                           std::uint64_t frame, bool motion);

}  // namespace tovrin::app::home
