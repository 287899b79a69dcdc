// The prompt view: what the model will read at the next step, part by part,
// with each part's tokens and cost; its words, its state and keys, its full
// screen and its card in plain lines. The worker makes the snapshot; the view
// shapes the next step by asking the worker for changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui {

/// One part of what the next step sends.
/// The row under the next message's heading while nothing is typed yet.
inline constexpr std::string_view kWordsGoFirst = "    your words go first, once you type them";
/// Why a part that is no result can't be dropped (the prompt view and the tree's
/// parts alike).
inline constexpr std::string_view kOnlyResultDropped = "only a result can be dropped; the rest is what the task stands on";

struct PromptViewPart {
  std::string kind;                  // "tools", "result", "pinned", "map", "yours", …
  std::string text;                  // its one-line description
  std::optional<std::uint32_t> step;  // the step whose result it is
  std::uint64_t tokens = 0;
  std::string content;               // what the model reads
  std::optional<std::string> id;     // a result's call id: what a drop names
  std::optional<std::string> path;   // a file's path
  bool added = false;                // the person added it to the next message
  bool in_next_message = false;      // it goes with the person's next message
  std::uint8_t change = 2;           // against the last step: 0 new, 1 cleared, 2 as it was
  std::optional<std::string> content_key;  // the text key of its exact text, where the turn keeps one (a pinned file)
  bool operator==(const PromptViewPart&) const = default;
};

/// A part the last step read that the next one won't.
struct GonePart {
  std::string kind, text;
  std::optional<std::uint32_t> step;
  std::uint64_t tokens = 0;
  std::optional<std::string> content_key;  // as the step's context record kept it
  bool operator==(const GonePart&) const = default;
};

/// The next step compared with the last one.
struct PromptCompare {
  std::uint32_t since_step = 0;
  std::uint64_t new_tokens = 0, out_tokens = 0;
  bool operator==(const PromptCompare&) const = default;
};

/// The worker's picture of the next step.
struct NextMessagePreview {
  std::optional<std::uint64_t> price;  // millionths of a credit per token read; none: no credits
  std::vector<PromptViewPart> parts;
  std::vector<GonePart> gone;
  std::vector<std::string> added_files;
  std::vector<std::string> notes;
  std::optional<std::string> place;
  std::optional<PromptCompare> compare;
  std::uint64_t window = 0;
  std::uint64_t tokens = 0;  // about how many tokens the next step reads
  std::uint32_t next_step = 1;
  std::uint8_t map_state = 0;  // 0 or 1: the map is in; 2 or more: out
  std::string typed;           // the words typed for the next message, not sent yet
  bool operator==(const NextMessagePreview&) const = default;
};

/// The next step's parts against the last step's: each next part's `change`
/// (0 new or changed, 1 cleared, 2 as it was), the last step's parts nothing
/// accounts for, and the tokens the next step no longer carries. Pure.
struct PromptChanges {
  std::vector<std::uint8_t> states;
  std::vector<std::size_t> gone;
  std::uint64_t dropped = 0;
};
PromptChanges prompt_parts_compare(const std::vector<PromptViewPart>& next, const std::vector<GonePart>& last);
/// The places of the last step's parts that no part of the next step claimed, in order.
std::vector<std::size_t> unclaimed_indices(const std::vector<bool>& claimed);

/// A part (or the whole request) being read whole: its title and its text.
struct PromptReading {
  std::string title;
  std::string body;
  bool operator==(const PromptReading&) const = default;
};

/// The view's state, owned by the session's screen thread.
struct PromptViewState {
  NextMessagePreview snap;
  std::vector<std::string> files;  // the project's files, for completing a name
  std::optional<PromptReading> reading;
  std::optional<std::string> input;
  bool input_pins = false;
  std::optional<std::string> notice;
  bool notice_alarm = false;
  std::size_t selected = 0;
  std::size_t reading_top = 0;
  std::size_t scroll = 0;  // the list's first shown row
  std::uint16_t list_top = 0, list_rows = 0, list_split = 0;
  bool split = false;  // the list shares the window with the preview
  bool keys_shown = false;
  bool change_pending = false;
};

/// What a key hands back to the session; the first six go to the worker.
enum class PromptActionKind : std::uint8_t { DropPart, Pin, Unpin, Add, Remove, Map, Stay, Close };
struct PromptAction {
  PromptActionKind kind = PromptActionKind::Stay;
  std::string text;  // the part's id, the file's name or path
  bool on = false;   // Map: put the map in
  bool operator==(const PromptAction&) const = default;
};

/// The word shown for a part's kind, its group, bar glyph and colour.
struct PartGroup {
  std::string_view glyph, group;
  ColourKind colour = ColourKind::Text;
  std::string_view shown;
};
PartGroup prompt_part_group(std::string_view kind);
/// "+{new} new since step {n} · −{out} out", or that nothing came before.
std::string prompt_change_line(const std::optional<PromptCompare>& compare);
/// "{step N's }{kind}: {text} · {tokens} tokens{ · cost}".
std::string prompt_part_line(std::optional<std::uint64_t> price, const PromptViewPart& part);
/// Where the next step runs and what reading the whole prompt costs there.
SpanLine prompt_view_cost_spans(const NextMessagePreview& snap);
/// The part's content laid out for reading: tools and calls as indented JSON,
/// the rest with tabs expanded and bad bytes replaced.
std::string prompt_part_reading_lines(const PromptViewPart& part);
/// "{whole}.{six digits} credits" of `millionths`.
std::string prompt_micro_credits_text(std::uint64_t millionths);

/// How many of the project's files the view offers to add or pin, at most.
inline constexpr std::size_t kPromptViewFilesMax = 20'000;

/// A view over `snap`, with row `row` chosen (counted from 1; 0 as 1; kept to the last).
PromptViewState prompt_view_open(NextMessagePreview snap, std::vector<std::string> files, std::optional<std::uint64_t> row);
/// The worker's new snapshot: the same part stays chosen when it is still
/// there; its answer to the change, when one came, is the notice.
void prompt_view_replace_snapshot(PromptViewState& view, NextMessagePreview snap, std::optional<std::string> answer, bool alarm);
/// One key press.
PromptAction prompt_view_key(PromptViewState& view, const KeyEvent& key);
/// One mouse event: the wheel moves the choice three rows (or scrolls a
/// reading three lines); a click puts the keys' help away, else chooses a
/// part's row, and on the chosen part drops it (its action, as `x` gives).
PromptAction prompt_view_mouse(PromptViewState& view, const MouseEvent& mouse);
void prompt_view_read_part(PromptViewState& view);
void prompt_view_read_whole(PromptViewState& view);
PromptAction prompt_view_pin(PromptViewState& view);
PromptAction prompt_view_drop(PromptViewState& view);

/// One row of the list: its spans and the row id it chooses, if any.
struct PromptRow {
  SpanLine spans;
  std::optional<std::size_t> part;
};
std::vector<PromptRow> prompt_view_rows(const PromptViewState& view, std::size_t width);
/// Draws `reading` in the rectangle from column `left` to `right` (exclusive),
/// from row `top` for `rows` rows, starting at its line `scroll`.
void prompt_reading_panel_draw(Buffer& buf, const Theme& theme, const PromptReading& reading, std::uint16_t left,
                               std::uint16_t top, std::uint16_t right, std::uint16_t rows, std::size_t scroll);
/// Draws the whole screen and writes back the list's layout.
void prompt_view_screen_draw(PromptViewState& view, Buffer& buf, const Theme& theme);

/// The card of the plain-line view: its title and lines (text, aside).
struct PromptCard {
  std::string title;
  std::vector<std::pair<std::string, bool>> lines;
};
/// A pending /prompt request of the line-mode session: the prompt data when it
/// was asked, the part number of /prompt N (from 1), and a notice to print first.
struct PromptRequest {
  NextMessagePreview preview;
  std::optional<std::uint64_t> part;
  std::optional<std::string> notice;
  bool notice_alarm = false;
};

/// Part `n` (from 1) read whole, or nothing when there's no part n.
std::optional<PromptCard> prompt_part_card(const NextMessagePreview& snap, std::uint64_t n);
/// Every part, numbered.
PromptCard prompt_overview_card(const NextMessagePreview& snap);

}  // namespace tovrin::tui
