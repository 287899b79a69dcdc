// For tests: a small terminal screen that reads what the drawing terminal
// writes (cursor moves, clears, looks, text, line feeds that scroll into a
// scrollback) so a test can compare what a person would see with the frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/term/term_frame.hpp"

namespace tovrin::tui::testing {

struct VtCell {
  std::string symbol = " ";
  Colour fg, bg;
  std::uint8_t mods = 0;
};

class VtScreen final : public TerminalBackend {
 public:
  VtScreen(std::uint16_t cols, std::uint16_t rows)
      : cols_(cols), rows_(rows), grid_(rows, std::vector<VtCell>(cols)) {}

  void write(std::string_view bytes) override { pending_.append(bytes); }
  Status flush() override {
    written_ += pending_.size();
    all_.append(pending_);
    for (std::size_t i = 0; i < pending_.size();) i = step(pending_, i);
    pending_.clear();
    return {};
  }
  Result<TermSize> size() override { return TermSize{cols_, rows_}; }
  Result<TermPos> cursor_position() override {
    ++cursor_queries;
    return TermPos{row_, col_};
  }

  void put_cursor(std::uint16_t row, std::uint16_t col) { row_ = row, col_ = col; }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    cols_ = cols, rows_ = rows;
    grid_.assign(rows, std::vector<VtCell>(cols));
    row_ = std::min<std::uint16_t>(row_, rows - 1);
    col_ = std::min<std::uint16_t>(col_, cols - 1);
  }
  std::string row_text(std::uint16_t r) const {
    std::string out;
    for (const VtCell& c : grid_[r]) out += c.symbol;
    return out;
  }
  const VtCell& cell(std::uint16_t r, std::uint16_t c) const { return grid_[r][c]; }
  const std::vector<std::string>& scrollback() const { return scrollback_; }
  std::size_t bytes_written() const { return written_; }
  const std::string& all_bytes() const { return all_; }
  bool cursor_visible() const { return cursor_visible_; }
  int cursor_queries = 0;

 private:
  std::size_t step(const std::string& s, std::size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) return escape(s, i);
    if (b == '\r') {
      col_ = 0;
      wrap_ = false;
      return i + 1;
    }
    if (b == '\n') {
      line_feed();
      return i + 1;
    }
    if (b < 0x20) return i + 1;
    std::size_t pos = i;
    const char32_t c = decode_utf8_at(s, pos);
    const std::size_t w = char_display_width(c);
    if (w == 0) {
      if (col_ > 0) grid_[row_][col_ - 1].symbol.append(s, i, pos - i);
      return pos;
    }
    if (wrap_) {
      col_ = 0;
      line_feed();
      wrap_ = false;
    }
    VtCell& cell = grid_[row_][col_];
    cell.symbol = s.substr(i, pos - i);
    cell.fg = fg_, cell.bg = bg_, cell.mods = mods_;
    if (w == 2 && col_ + 1 < cols_) {
      VtCell& covered = grid_[row_][col_ + 1];
      covered.symbol.clear();
      covered.fg = fg_, covered.bg = bg_, covered.mods = mods_;
    }
    if (col_ + w >= cols_) {
      col_ = cols_ - 1;
      wrap_ = true;
    } else {
      col_ = static_cast<std::uint16_t>(col_ + w);
    }
    return pos;
  }
  void line_feed() {
    wrap_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    scrollback_.push_back(row_text(0));
    grid_.erase(grid_.begin());
    grid_.push_back(std::vector<VtCell>(cols_));
  }
  std::size_t escape(const std::string& s, std::size_t i) {
    if (i + 1 >= s.size()) return s.size();
    if (s[i + 1] == ']') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] != '\x07' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      return j < s.size() && s[j] == '\x07' ? j + 1 : j + 2;
    }
    if (s[i + 1] != '[') return i + 2;
    std::size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
    const std::string params = s.substr(i + 2, j - i - 2);
    const char final = j < s.size() ? s[j] : 0;
    csi(params, final);
    return j + 1;
  }
  static std::vector<int> numbers(const std::string& p) {
    std::vector<int> out;
    std::size_t start = 0;
    while (start <= p.size()) {
      const std::size_t end = std::min(p.find(';', start), p.size());
      out.push_back(end > start ? std::stoi(p.substr(start, end - start)) : 0);
      start = end + 1;
    }
    return out;
  }
  void csi(const std::string& params, char final) {
    wrap_ = false;
    if (params == "?25" && final == 'l') cursor_visible_ = false;
    if (params == "?25" && final == 'h') cursor_visible_ = true;
    if (!params.empty() && params[0] == '?') return;
    const std::vector<int> n = numbers(params);
    if (final == 'H') {
      row_ = static_cast<std::uint16_t>(std::clamp(n.size() > 0 && n[0] > 0 ? n[0] - 1 : 0, 0, rows_ - 1));
      col_ = static_cast<std::uint16_t>(std::clamp(n.size() > 1 && n[1] > 0 ? n[1] - 1 : 0, 0, cols_ - 1));
    } else if (final == 'J') {
      for (std::uint16_t c = col_; c < cols_; ++c) grid_[row_][c] = VtCell{};
      for (std::uint16_t r = static_cast<std::uint16_t>(row_ + 1); r < rows_; ++r) grid_[r].assign(cols_, VtCell{});
    } else if (final == 'K') {
      for (std::uint16_t c = col_; c < cols_; ++c) grid_[row_][c] = VtCell{};
    } else if (final == 'm') {
      sgr(n);
    }
  }
  void sgr(const std::vector<int>& n) {
    for (std::size_t k = 0; k < n.size(); ++k) {
      const int v = n[k];
      if (v == 0) fg_ = bg_ = Colour{}, mods_ = 0;
      else if (v == 1) mods_ |= kBold;
      else if (v == 3) mods_ |= kItalic;
      else if (v == 4) mods_ |= kUnderlined;
      else if (v == 7) mods_ |= kReversed;
      else if (v == 9) mods_ |= kCrossedOut;
      else if (v == 39) fg_ = Colour{};
      else if (v == 49) bg_ = Colour{};
      else if ((v == 38 || v == 48) && k + 1 < n.size()) {
        Colour c;
        if (n[k + 1] == 5 && k + 2 < n.size()) {
          c = Colour::indexed(static_cast<std::uint8_t>(n[k + 2]));
          k += 2;
        } else if (n[k + 1] == 2 && k + 4 < n.size()) {
          c = Colour::rgb(static_cast<std::uint32_t>((n[k + 2] << 16) | (n[k + 3] << 8) | n[k + 4]));
          k += 4;
        }
        (v == 38 ? fg_ : bg_) = c;
      }
    }
  }

  std::uint16_t cols_, rows_;
  std::vector<std::vector<VtCell>> grid_;
  std::vector<std::string> scrollback_;
  std::uint16_t row_ = 0, col_ = 0;
  bool wrap_ = false;
  bool cursor_visible_ = true;
  Colour fg_, bg_;
  std::uint8_t mods_ = 0;
  std::string pending_, all_;
  std::size_t written_ = 0;
};

}  // namespace tovrin::tui::testing
