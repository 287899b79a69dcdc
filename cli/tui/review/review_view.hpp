// The review of a task's changes: its data as the worker sends it, the state of
// the open view, the display lines of a file, and every key and click that moves
// through them, writes a comment, marks a file reviewed or asks to put it back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::review {

struct DiffLine {
  std::optional<std::uint64_t> old_number, new_number;
  std::string text;
  char origin = ' ';  // ' ' unchanged, '-' removed, '+' added
  bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
  std::string header;
  std::vector<DiffLine> lines;
};

enum class LaterChange : std::uint8_t { LaterNone = 0, LaterChanged = 1, LaterPutBack = 2 };

struct ReviewFile {
  std::string path;
  std::vector<DiffHunk> hunks;
  std::optional<std::string> content_id;  // 40 hex digits; none when the file is gone
  std::uint64_t added = 0, removed = 0;
  char status = 'M';
  bool not_text = false;
  LaterChange later = LaterChange::LaterNone;
};

struct ReviewScope {
  std::optional<std::uint64_t> turn_number;
  std::string title;
  std::string base_revision;  // the checkpoint its changes count from
  std::vector<ReviewFile> files;
  bool background = false;
};

/// The words of a file with no lines to show: not text, an empty file gone or
/// new, or a change of how it may run alone. The pane and the whole-task lines
/// alike. Pure.
std::string_view review_empty_file_words(const ReviewFile& f);

/// What the review says before the task has changed anything: its lines, its
/// pane and the /diff notice alike.
inline constexpr std::string_view kNothingChangedYet = "tovrin code hasn't changed anything in this task yet";

/// Entry 0 is the whole task, then the turns in order.
struct ReviewData {
  std::vector<ReviewScope> entries;
  std::map<std::string, std::string> reviewed;  // path -> the content id it was marked at
};

/// What a put-back is counted from.
enum class ReviewBase : std::uint8_t { ThatTurn = 0, Turn = 1, WholeTask = 2 };

struct ReviewComment {
  bool has_line = false;
  std::uint64_t line_number = 0;
  std::string path;
  std::string line_text;
  std::string text;
  bool before_change = false;
};

struct CommentDraft {
  ReviewComment comment;  // its text still empty
  std::string typed;
};

struct PutBackQuestion {
  ReviewBase base = ReviewBase::WholeTask;
  std::uint64_t turn_number = 0;
  std::string path;
  std::string base_revision;
  std::string text;
};

/// One display line of the shown file; it points into the data's lines.
struct DiffRow {
  enum class Kind : std::uint8_t { Header, Unified, SideBySide };
  Kind kind = Kind::Unified;
  const std::string* header = nullptr;
  const DiffLine* line = nullptr;   // Unified
  const DiffLine* left = nullptr;   // SideBySide: removed or unchanged
  const DiffLine* right = nullptr;  // SideBySide: added or unchanged
};

/// Where the list of files was drawn: its top row, its number of rows and the
/// column of the divider after it (clicks left of it choose a file).
struct FileListPlace {
  std::uint16_t top = 0, rows = 0, divider = 0;
};

struct ReviewState {
  std::optional<CommentDraft> draft;
  std::optional<PutBackQuestion> question;
  ReviewData data;
  std::string title;  // the words after the screen's name in the header
  std::vector<ReviewComment> comments;
  std::vector<std::string> put_back_paths;
  std::optional<std::string> notice;
  std::size_t scope = 0;   // the scope shown, an index of data.entries
  std::size_t file = 0;    // the chosen file in that scope
  std::size_t cursor = 0;  // the display line the person is on
  std::size_t top = 0;     // the diff pane's first display line; the draw writes it
  std::vector<std::pair<std::uint16_t, std::size_t>> line_rows;  // screen row, display line
  std::optional<FileListPlace> file_list;  // where the list of files is drawn, when it is
  std::uint16_t page_height = 0, pane_width = 0;
  bool side_by_side = false;
  bool keys_shown = false;
  bool turn_running = false;
};

/// What a key asks of the review's loop.
struct ReviewAction {
  enum class Kind : std::uint8_t { Stay, Close, PutBack, Mark };
  Kind kind = Kind::Stay;
  ReviewBase base = ReviewBase::WholeTask;
  std::uint64_t turn_number = 0;
  std::string path;
  std::string base_revision;  // PutBack
  std::string content_id;     // Mark
  bool marked = false;        // Mark: set (true) or taken off
};

inline constexpr std::string_view kNoContentId = "0000000000000000000000000000000000000000";

ReviewState review_view_new(ReviewData data, std::string heading);

/// The display lines of a file's hunks, unified or side by side.
std::vector<DiffRow> review_lines(const std::vector<DiffHunk>& hunks, bool side_by_side);
/// The effective layout: side by side only in a pane of 96 columns or more.
bool review_effective_side_by_side(const ReviewState& view);
/// The shown file, or none when the indexes point past the data.
const ReviewFile* review_shown_file(const ReviewState& view);
std::vector<DiffRow> review_shown_lines(const ReviewState& view);
bool review_line_starts_change(const std::vector<DiffRow>& lines, std::size_t index);
std::vector<std::size_t> review_change_starts(const ReviewState& view);

void review_move_line(ReviewState& view, std::int64_t target);
void review_choose_file(ReviewState& view, std::size_t index);
void review_choose_entry(ReviewState& view, std::size_t index);
void review_next_change(ReviewState& view);
void review_previous_change(ReviewState& view);
void review_toggle_side_by_side(ReviewState& view);
void review_view_replace_data(ReviewState& view, ReviewData data);

/// Keys, clicks and pastes of the open review; all on the screen thread, none fails.
ReviewAction review_view_key(ReviewState& view, const KeyEvent& key);
ReviewAction review_view_mouse(ReviewState& view, const MouseEvent& mouse);
void review_view_paste(ReviewState& view, std::string_view text);

// ---- comments, marks, putting back ----

void review_start_comment(ReviewState& view);
ReviewAction review_toggle_reviewed(ReviewState& view);
void review_ask_put_back(ReviewState& view);
std::string review_comment_place(const ReviewComment& comment);
/// The comments as the person's next message says them.
std::string review_comments_text(const std::vector<ReviewComment>& comments);
std::string review_quote_line(std::string_view text);

// ---- rows, marks and words ----

std::vector<SpanLine> review_wrap_line(std::string_view text, ColourKind role, std::size_t width);
std::size_t review_line_rows(std::size_t pane_width, std::size_t number_width, const std::vector<DiffRow>& lines,
                             std::size_t index);
std::vector<std::string> review_change_marks(const std::map<std::string, std::string>& reviewed,
                                             const ReviewFile& file);
bool review_is_reviewed(const std::map<std::string, std::string>& reviewed, const ReviewFile& file);
bool review_changed_since_reviewed(const std::map<std::string, std::string>& reviewed, const ReviewFile& file);
std::pair<std::size_t, std::size_t> review_reviewed_count(const std::map<std::string, std::string>& reviewed,
                                                          const std::vector<ReviewFile>& files);
std::string review_base_words(ReviewBase base, std::uint64_t turn_number);
/// "the whole task", "turn 3", "after turn 3, background commands", "a turn".
std::string review_tab_names(std::size_t index, const ReviewScope& entry);
/// The decimal digits of the largest line number of the hunks; 1 when none.
std::size_t review_number_width(const std::vector<DiffHunk>& hunks);

// ---- drawing and cards ----

/// The chosen file's change from row 3 (its header) to row `bottom` − 1, between
/// columns `left` and `right`; writes the view's scroll and line rows.
void review_diff_pane_draw(ReviewState& view, Buffer& buf, const Theme& theme, std::uint16_t left, std::uint16_t right,
                           std::uint16_t bottom);
/// One side of a side-by-side row on `row`: its number `number_width` wide, its
/// marker and its text cut to the half; nothing for no line.
void review_half_line(Buffer& buf, const Theme& theme, std::uint16_t left, std::uint16_t right, std::uint16_t row,
                      const DiffLine* line, std::size_t number_width, bool before);
/// The whole screen of the review; writes the view's scroll, line rows and geometry.
void review_screen_draw(ReviewState& view, Buffer& buf, const Theme& theme);

/// The summary left in the transcript when the review closes.
struct ReviewSummary {
  std::vector<std::string> put_back_paths;
  std::size_t total = 0, reviewed = 0, comments = 0;
};
std::vector<WrappedLine> review_summary_lines(const ReviewSummary& summary);
/// The whole review as text, for a session without a full screen.
std::vector<WrappedLine> review_whole_lines(const ReviewData& data, std::size_t width);

/// A review card of the transcript: the summary a closed review leaves, or the
/// whole review where there is no full screen to open it in.
using ReviewCard = std::variant<ReviewSummary, ReviewData>;
/// The card's lines at `width` (the summary's don't depend on it). Pure.
std::vector<WrappedLine> review_card_lines(const ReviewCard& card, std::size_t width);

}  // namespace tovrin::tui::review
