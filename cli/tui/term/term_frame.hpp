// The drawing terminal of a full-screen session: an inline viewport, a band of
// rows at the bottom of the normal screen that is redrawn by writing only the
// cells that changed since the last frame, with finished lines inserted above
// it into the terminal's own scrollback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

struct TermSize {
  std::uint16_t columns = 0, rows = 0;
  bool operator==(const TermSize&) const = default;
};
/// A cell of the screen, from 0.
struct TermPos {
  std::uint16_t row = 0, column = 0;
  bool operator==(const TermPos&) const = default;
};

/// What the drawing terminal needs of a terminal: buffered writes, the window's
/// size and the cursor's position. The real one is `TtyTerminal`
/// (term_input.hpp); tests give a screen of their own.
class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;
  /// Keeps the bytes until `flush`.
  virtual void write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
  virtual Result<TermSize> size() = 0;
  /// Asks the terminal where its cursor is.
  virtual Result<TermPos> cursor_position() = 0;
};

/// The SGR sequence that takes the terminal from one cell's look to another's
/// ("" when they look the same). Pure.
std::string sgr_change(const Cell& from, const Cell& to);
/// The bytes that turn the screen showing `prev` (null: unknown) into `next`,
/// both drawn at screen row `top`: cursor moves, looks and the changed cells,
/// ending with the look reset. Pure.
std::string buffer_diff(const Buffer* prev, const Buffer& next, std::uint16_t top);
/// One painted line as the bytes that print it at `width` columns (its right
/// words flush right), without a line break; cells nothing was drawn on at its
/// end are left out. Pure.
std::string painted_line_bytes(const WrappedLine& line, std::uint16_t width, const Theme& theme);
/// The colour kinds' looks under one theme, each found once and kept with the
/// sequence that takes a plain cell to it: many lines printed together ask the
/// theme once a kind instead of once a span.
class LineLooks {
 public:
  explicit LineLooks(const Theme& theme) : theme_(theme) {}
  const Theme& theme() const { return theme_; }
  /// A plain cell with the kind's style laid over it.
  const Cell& look(ColourKind kind);
  /// `sgr_change` from a plain cell to the kind's look.
  const std::string& from_plain(ColourKind kind);

 private:
  struct Found {
    bool made = false;
    Cell look;
    std::string from_plain;
  };
  Found& found(ColourKind kind);
  Theme theme_;  // a copy: the looks never outlive what they were made from
  std::array<Found, kKindCount> kinds_{};
};
/// As above, with the looks of a run of lines printed together.
std::string painted_line_bytes(const WrappedLine& line, std::uint16_t width, LineLooks& looks);
/// The same bytes made through a row of cells, as any line needs (wide
/// characters, clusters, right words over left ones); `painted_line_bytes`
/// takes a shorter way for lines of printable ASCII. Pure.
std::string painted_line_bytes_by_cells(const WrappedLine& line, std::uint16_t width, const Theme& theme);
/// "\e[{row};{col}H" for a position from 0.
std::string cursor_to(std::uint16_t row, std::uint16_t column);

/// The inline viewport. Not copyable; movable. Drawing positions inside its
/// buffer start at (0, 0); the viewport's top row on the screen is `top()`.
class InlineTerminal {
 public:
  /// Makes the viewport `height` rows high (at most the window's rows) from the
  /// cursor's row, scrolling the screen up when the rows below don't suffice.
  static Result<InlineTerminal> create(TerminalBackend& io, std::uint16_t height);

  InlineTerminal(InlineTerminal&& other) noexcept;
  InlineTerminal& operator=(InlineTerminal&& other) noexcept;
  InlineTerminal(const InlineTerminal&) = delete;
  InlineTerminal& operator=(const InlineTerminal&) = delete;
  /// Shows the cursor again when a draw had hidden it (errors ignored).
  ~InlineTerminal();

  TerminalBackend& io() { return *io_; }
  std::uint16_t top() const { return top_; }
  std::uint16_t height() const { return height_; }
  std::uint16_t columns() const { return size_.columns; }
  TermSize size() const { return size_; }
  /// The area drawing calls get: (0, 0), the window's width, the viewport's height.
  Rect area() const { return Rect{0, 0, size_.columns, height_}; }

  /// Reads the window's size again; when it changed, keeps the viewport inside
  /// the window and forgets the drawn buffers so the next draw writes every cell.
  Status autoresize();
  /// Draws one frame: `draw` fills a fresh buffer of `area()`; only the cells
  /// that differ from the last frame are written, then the cursor goes to column
  /// 0 of the top row (hidden while the session runs). Flushes.
  Status draw(const std::function<void(Buffer&)>& draw);
  /// Inserts lines (as `painted_line_bytes` gives them) above the viewport: they
  /// go into the scrollback, and the viewport moves down or the screen scrolls.
  /// The next draw writes every cell. Does not flush.
  Status insert_before(const std::vector<std::string>& lines);
  /// Clears the viewport's rows from its top down and forgets the drawn
  /// buffers. Does not flush.
  void clear();
  /// Forgets what was drawn, so the next draw writes every cell.
  void forget_buffers() { last_.reset(); }
  /// Moves the cursor and remembers where it is. Does not flush.
  void set_cursor(TermPos pos);
  std::optional<TermPos> last_cursor() const { return cursor_; }
  /// Shows the cursor when a draw hid it. Does not flush.
  void show_cursor();

 private:
  InlineTerminal(TerminalBackend& io, TermSize size, std::uint16_t top, std::uint16_t height);
  TerminalBackend* io_;
  TermSize size_;
  std::uint16_t top_ = 0;
  std::uint16_t height_ = 0;
  std::optional<Buffer> last_;
  std::optional<TermPos> cursor_;
  bool cursor_hidden_ = false;
};

/// Clears the viewport where it stands without moving the shell's cursor: asks
/// the cursor's position, clears the viewport, puts the cursor back, flushes.
/// The redraw key and the editor's return use it.
Status live_area_clear_in_place(InlineTerminal& term);
/// Rebuilds the viewport `height` rows high from the cursor's row: the cursor
/// to column 0 of its row, the screen cleared from there down, a new viewport.
/// Replaces `term`.
Status live_area_recreate(InlineTerminal& term, std::uint16_t height);
/// Leaves the viewport where the shell can go on: clears it, then puts the
/// cursor at column 0 of its top row. Errors ignored (the session is ending).
void live_area_leave(InlineTerminal& term);

}  // namespace tovrin::tui
