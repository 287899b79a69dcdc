// The pieces every transcript item and card is laid out with: the gutter line
// with its label column and right part, indented blocks, right parts that
// don't fit moved onto lines of their own, change lines, step stamps, and the
// small words (counts, seconds, amounts) several items share. Every function
// is pure and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/transcript/paragraphs.hpp"

namespace tovrin::tui {

/// One line of a change: its number in the file when known, its text, and its
/// mark: '+' added, '-' removed, anything else unchanged.
using ChangeLine = agent::runner::DiffLine;

/// The stamp at the right of a step's entry.
struct StepStamp {
  std::string model;                // may be empty
  std::uint64_t micro_credits = 0;  // what the steps cost
  std::uint64_t micro_dollars = 0;  // on a provider key: the estimate
  std::uint32_t first_step = 0;
  std::uint32_t last_step = 0;
  bool free_place = false;
};

// ---- small words ----

/// "1 {one}" for 1, else "{n} {many}".
using ::tovrin::count_words;
/// "{} s" under a minute, "{} min" for whole minutes, else "{} min {} s".
std::string seconds_words(std::uint64_t seconds);
/// "", "a", "a and b", "a, b and c": texts as words (the /sandbox page and the
/// transcript both join with it; base's, which other lines use too). Pure.
using ::tovrin::join_words;
/// "  +{added} −{removed}" (the minus is U+2212).
std::string added_removed_text(std::uint64_t added, std::uint64_t removed);
/// The drawing's short token count (`tokens_short_text`): from 1000 up "{:.1}k"
/// of n / 1000, a tie going by the double's own digits, else n.
std::string tokens_short(std::uint64_t n);
/// Whole seconds of a duration, halves away from zero; negative and NaN give 0.
std::uint64_t rounded_seconds(double seconds);
/// Appends " ·" and U+00A0 (kind Muted), then `text` with its spaces as
/// U+00A0 in `kind`, so the detail never breaks inside.
void detail_append(SpanLine& spans, std::string_view text, ColourKind kind);
/// The text with every space turned into U+00A0.
std::string unbreakable(std::string_view text);

/// The right-hand stamp of a step's entry: "step 3" or "steps 2–4", the model,
/// and the cost (credits in Amber, dollars, or nothing on a free place at no
/// cost). No stamp gives no spans.
SpanLine step_stamp(const std::optional<StepStamp>& stamp);

/// Whether the cleaner would change the text: a control character other than
/// line feed and tab, a C1 character, a line or paragraph separator, or bytes
/// that aren't UTF-8.
bool text_needs_cleaning(std::string_view text);
/// A text from outside made safe for a line: terminal sequences and control
/// characters taken out, a line break (what is left of one) read as a space.
std::string outside_line_text(std::string_view text);
/// A text from outside split into lines at "\n" (a "\r" before it dropped, no
/// empty line after a final "\n"; an empty text has none), each made safe.
std::vector<std::string> outside_text_lines(std::string_view text);

// ---- layout ----

/// The gutter line: " " and the label (padded to 6 columns when shorter than
/// 6 bytes, else followed by one space) in `label_kind`, then the body,
/// wrapped to max(17, width − 1) with continuation lines indented 7. The right
/// spans sit flush right on the first line, which then wraps narrower by their
/// width and 2; when that leaves too little room (under 2·W/5 from 80 columns,
/// else under 31) and the body needs it, they follow the body on lines of
/// their own (`dot_parts_lines`).
std::vector<WrappedLine> gutter_line(std::string_view label, ColourKind label_kind, const SpanLine& body,
                                     const SpanLine& right, std::size_t width);
// `item_paragraph` (seven spaces, then the spans wrapped) is paragraphs.hpp's.
/// A right part that didn't fit beside its line, cut at its " · " separators
/// into pieces kept whole (a piece too long alone is cut with "…") and
/// re-flowed flush right onto as few lines of at most max(10, width − 8)
/// columns as they fit, joined by " · " (Muted).
std::vector<WrappedLine> dot_parts_lines(const SpanLine& right, std::size_t width);
/// The words cut to `columns` with "…", keeping the characters whose widths
/// plus one fit; the words unchanged when they fit.
SpanLine cut_words(const SpanLine& words, std::size_t columns);

/// How change lines are laid out: wrapped (the transcript) or each cut to one
/// line (the preview on a card).
enum class ChangeLineFit : std::uint8_t { Wrap, Cut };
/// Appends the change lines: "  ", the number right-aligned in 5 columns (blank
/// without one), a space, "+", "−" or a space, and a space (all Muted); then
/// the text with tabs as four spaces in TextBold (added), MutedStruck
/// (removed) or Muted, wrapped or cut at max(10, width − 11). Added lines carry
/// mark 1. At most `count` lines.
void diff_excerpt_lines(const std::vector<ChangeLine>& lines, std::vector<WrappedLine>& out, std::size_t width,
                        ChangeLineFit fit = ChangeLineFit::Wrap, std::size_t count = SIZE_MAX);
/// A card's preview of a change: at most `count` change lines, each cut to one line.
void diff_preview_lines(const std::vector<ChangeLine>& lines, std::size_t count, std::size_t width,
                        std::vector<WrappedLine>& out);

/// " ", the label padded to 10 columns (MutedBold), then the spans; wrapped to
/// max(21, width − 1), continuation lines indented 11.
std::vector<WrappedLine> report_row(std::size_t width, std::string_view label, const SpanLine& spans);
/// Seven spaces, the label padded to 15 columns (Muted), the value; wrapped to
/// max(32, width − 1), continuation lines indented 22.
std::vector<WrappedLine> status_row(std::string_view label, const SpanLine& value, std::size_t width);
/// Spans after `indent` spaces wrapped at max(width − 1, at_least), every
/// further line indented `hang`; each line with its U+00A0 made spaces.
std::vector<WrappedLine> hanging_block(const SpanLine& spans, std::size_t width, std::size_t at_least,
                                       std::size_t hang);
/// One unwrapped line of one span.
WrappedLine plain_line(std::string text, ColourKind kind);
/// Appends `more` to `out`.
void append_lines(std::vector<WrappedLine>& out, std::vector<WrappedLine> more);

/// The line as plain text for a width (line mode prints at 100): the left
/// texts, then, when there is a right part, width − 1 − left width − right
/// width spaces (two when that is below 3) and the right texts; no colours.
std::string line_plain_text(const WrappedLine& line, std::size_t width);

}  // namespace tovrin::tui
