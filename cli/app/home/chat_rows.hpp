// The rows of one exchange of the chat screen: the question with "you", the
// answering computer's words, the thinking when shown, the answer's Markdown
// and code blocks (folded, numbered, copy numbers), the cursor while written,
// the facts of a settled answer and the notes under it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/app/home/chat.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::app::home {

enum class ChatRowKind : std::uint8_t { Blank, Text, Label, Band, BandClick, Header, Divider };

/// One screen row: its body and a label drawn in the label column.
struct ChatRow {
  ChatRowKind kind = ChatRowKind::Blank;
  tui::SpanLine line;
  tui::SpanLine label;
  std::optional<BlockKey> block;  // band, band-click and header rows
};

struct ChatLayout {
  std::size_t text_width = 40;
  std::size_t label_start = 2;
  std::size_t label_end = 14;
  bool facts_beside = false;
  bool labels_above = false;
};

/// The answering computer's pose.
enum class FigurePose : std::uint8_t { Answering, JustDone, Done, Stopped, Failed };

struct ChatExchangeRows {
  std::vector<ChatRow> rows;
  std::size_t figure_row = 0;
  std::optional<std::uint8_t> figure_kind;  // a Mac, an NVIDIA computer, another computer
  FigurePose figure_pose = FigurePose::Answering;
};

/// What the rows read of the conversation beside the exchange itself.
struct ChatRowsContext {
  std::size_t exchanges = 0;
  const std::set<BlockKey>* toggled = nullptr;
  bool show_thinking = false;
  std::uint64_t default_cost_cap = 5'000'000;
  std::optional<BlockKey> newest_block;
};

/// The rows of exchange `index`; `block_counter` numbers the code blocks
/// across the conversation and is advanced. Pure.
ChatExchangeRows chat_exchange_rows(const ChatRowsContext& context, std::size_t index, const ChatExchange& exchange,
                                    const ChatLayout& layout, std::uint64_t tick, bool motion,
                                    std::size_t& block_counter);

/// The receipt's line of a settled answer: a glyph that grows over the two
/// ticks after the receipt came ("◎" at once without motion), then "signed by
/// N witnesses"; empty without a receipt. Pure.
tui::SpanLine chat_witness_line(const ChatExchange& exchange, std::uint64_t tick, bool motion);
/// The notes of how a settled answer finished: "finished by another computer"
/// after a retry, and "ended: …" unless it ended complete. Pure.
std::vector<std::string> chat_finish_notes(const ChatExchange& exchange);

/// "1 line", "12,345 lines": a count of lines in the transcript's rows. Pure.
std::string lines_count_words(std::uint64_t count);
/// "1 line", else the count and " lines": a copied block's size in its toast. Pure.
std::string line_count_words(std::uint64_t count);
/// A code block's lines joined by line feeds, with one at the end: what /copy
/// and the clipboard get of a block. Pure.
std::string code_block_copy_text(const std::vector<std::string>& lines);

}  // namespace tovrin::app::home
