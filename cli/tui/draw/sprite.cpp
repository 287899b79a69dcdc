// The art files' parser, the built-in frames and the figure painters.
#include "cli/tui/draw/sprite.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <utf8proc.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"

namespace tovrin::tui {
namespace {

using K = ColourKind;

constexpr std::u32string_view kArtRoles = U" Dabcdeimrs";
constexpr std::u32string_view kArtExtraGlyphs =
    U"\u25B6\u25B8\u25C0\u25A0\u25CF\u2022\u25E6\u25CB\u25CA\u25B2\u25B4\u25BC\u25BE\u2039\u203A\u00AB\u00BB\u00B7"
    U"\u02C7\u02D8\u02D9\u02DA\u00B0\u03C8\u03A8\u03B3\u03BB\u039B\u00B6\u00A7\u2020\u2021\u00A4\u2248";

std::u32string art_chars(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8_at(text, pos));
  return out;
}

bool art_is_alnum(char32_t c) {
  const auto k = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO) || (k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO);
}

std::string art_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// A character as a quoted literal with escapes: 'x', '\t', '\u{1b}'.
std::string art_quoted(char32_t c) {
  switch (c) {
    case U'\t': return "'\\t'";
    case U'\n': return "'\\n'";
    case U'\r': return "'\\r'";
    case U'\'': return "'\\''";
    case U'\\': return "'\\\\'";
    case U'\0': return "'\\0'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned>(c));
  return "'" + art_utf8(c) + "'";
}

bool art_glyph_allowed(char32_t c) {
  return (c >= 0x21 && c <= 0x7E) || (c >= 0x2500 && c <= 0x259F) || kArtExtraGlyphs.find(c) != std::u32string_view::npos;
}

[[noreturn]] void art_fault(const std::string& message) {
  std::fprintf(stderr, "(x_x)  internal error: %s\n", message.c_str());
  std::abort();
}

const std::vector<ArtFrame>& art_builtin(std::string_view file, std::string_view text, std::once_flag& once,
                                         std::vector<ArtFrame>& frames) {
  std::call_once(once, [&] {
    Result<std::vector<ArtFrame>> parsed = art_parse(text);
    if (!parsed) art_fault(fmt::format("art/{} parses: {}", file, parsed.error().text()));
    frames = std::move(*parsed);
  });
  return frames;
}

const ArtFrame& art_frame_or_stop(const std::vector<ArtFrame>& frames, std::string_view file, std::string_view name) {
  if (const ArtFrame* f = art_frame_find(frames, name)) return *f;
  art_fault(fmt::format("art/{} has no frame {}", file, name));
}

std::size_t art_root_count(const std::vector<ArtCell>& row) {
  return static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](const ArtCell& c) { return c.role == U'r'; }));
}

ArtCell art_blank() { return {U' ', U' '}; }
ArtCell art_cell(char32_t glyph, char32_t role) { return {glyph, role}; }

// The four cells a source cell becomes when doubled: upper-left, upper-right,
// lower-left, lower-right.
std::array<ArtCell, 4> art_doubled(const ArtCell& s) {
  const char32_t g = s.glyph, r = s.role;
  const ArtCell same = s, bark = art_cell(U'█', U'b'), none = art_blank();
  const bool mark = r == U'e' || r == U'm';
  if (g == U' ') return {none, none, none, none};
  if (g == U'━' && r == U'e') return {bark, bark, same, bark};
  if (g == U'━' && r == U'm') return {bark, bark, same, art_cell(U'━', U'm')};
  if (g == U'│' && r == U'e') return {bark, bark, same, bark};
  if (g == U'│' && r == U'm') return {art_cell(U'│', U'm'), bark, same, bark};
  if (g == U'█' && r == U'b') return {bark, bark, bark, bark};
  if (g == U'█' && mark) return {bark, bark, same, bark};
  if (g == U'▖' && r == U'b') return {art_cell(U'▖', U'b'), none, bark, art_cell(U'▖', U'b')};
  if (g == U'▖' && r == U'c') return {art_cell(U'▖', U'c'), bark, none, art_cell(U'▖', U'c')};
  if (g == U'▖' && mark) return {bark, bark, same, bark};
  if (g == U'▗' && r == U'b') return {none, art_cell(U'▗', U'b'), art_cell(U'▗', U'b'), bark};
  if (g == U'▗' && r == U'c') return {bark, art_cell(U'▗', U'c'), art_cell(U'▗', U'c'), none};
  if (g == U'▗' && mark) return {bark, bark, same, bark};
  if (mark) return {bark, bark, same, bark};
  if (g == U'╱' || g == U'▞') return {none, same, same, none};
  if (g == U'╲') return {same, none, none, same};
  const bool up = g == U'│' || g == U'╯' || g == U'╰' || g == U'╵';
  const bool right = g == U'─' || g == U'╭' || g == U'╰' || g == U'╶';
  return {up ? art_cell(U'│', r) : none, none, same, right ? art_cell(U'─', r) : none};
}

}  // namespace

Result<std::vector<ArtFrame>> art_parse(std::string_view text) {
  std::vector<ArtFrame> frames;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    if (line.starts_with('#')) continue;
    if (line.starts_with("frame ")) {
      frames.push_back({std::string(trim_white_space(line.substr(6))), {}, 0, 0});
      continue;
    }
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) {
      if (trim_white_space(line).empty()) continue;
      return fail(fmt::format("line {}: no | between art and roles", number));
    }
    if (frames.empty()) return fail(fmt::format("line {}: a row before any frame", number));
    const std::u32string cells = art_chars(line.substr(0, bar));
    std::u32string roles = art_chars(line.substr(bar + 1));
    if (roles.size() > cells.size()) return fail(fmt::format("line {}: more roles than cells", number));
    roles.resize(cells.size(), U' ');
    ArtFrame& frame = frames.back();
    if (!frame.rows.empty() && frame.rows.front().size() != cells.size())
      return fail(fmt::format("line {}: frame {} has rows of different widths", number, frame.name));
    std::vector<ArtCell> row;
    row.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (kArtRoles.find(roles[i]) == std::u32string_view::npos)
        return fail(fmt::format("line {}: no role {}", number, art_quoted(roles[i])));
      if (cells[i] == U' ') {
        if (roles[i] != U' ' && roles[i] != U'D') return fail(fmt::format("line {}: a role on an empty cell", number));
      } else if (!art_glyph_allowed(cells[i])) {
        return fail(fmt::format("line {}: {} isn't a character SF Mono and Menlo both have", number, art_quoted(cells[i])));
      }
      row.push_back({cells[i], roles[i]});
    }
    frame.width = static_cast<std::uint16_t>(std::min<std::size_t>(row.size(), UINT16_MAX));
    frame.rows.push_back(std::move(row));
    frame.height = static_cast<std::uint16_t>(std::min<std::size_t>(frame.rows.size(), UINT16_MAX));
  }
  return frames;
}

const std::vector<ArtFrame>& tovrin_art_frames() {
  static std::once_flag once;
  static std::vector<ArtFrame> frames;
  return art_builtin("tovrin.txt", builtin_tovrin_art_text(), once, frames);
}

const std::vector<ArtFrame>& rozadu_art_frames() {
  static std::once_flag once;
  static std::vector<ArtFrame> frames;
  return art_builtin("rozadu.txt", builtin_rozadu_art_text(), once, frames);
}

const ArtFrame* art_frame_find(const std::vector<ArtFrame>& frames, std::string_view name) {
  for (const ArtFrame& f : frames)
    if (f.name == name) return &f;
  return nullptr;
}

const ArtFrame& tovrin_art_frame(std::string_view name) {
  return art_frame_or_stop(tovrin_art_frames(), "tovrin.txt", name);
}

const ArtFrame& rozadu_art_frame(std::string_view name) {
  return art_frame_or_stop(rozadu_art_frames(), "rozadu.txt", name);
}

std::optional<ColourKind> art_cell_kind(const ArtCell& cell, bool lit) {
  switch (cell.role) {
    case U'b': return cell.glyph == U'█' ? K::OnBark : K::Bark;
    case U'c': return K::BarkReversed;
    case U'm': {
      const bool strong = cell.glyph == U'^' || cell.glyph == U'_' || art_is_alnum(cell.glyph);
      return strong ? K::OnBarkBold : K::OnBark;
    }
    case U'e': return K::EmberOnBark;
    case U's': return K::Muted;
    case U'i': return K::Text;
    case U'r': return lit ? K::Bright : K::Muted;
    case U'a': return K::Amber;
    case U'd': return K::Dim;
    case U'D': return K::DimFill;
    default: return std::nullopt;
  }
}

std::vector<SpanLine> art_frame_lines(const ArtFrame& frame) {
  std::vector<SpanLine> out;
  for (const auto& row : frame.rows) {
    SpanLine line;
    for (const ArtCell& cell : row) {
      const std::optional<ColourKind> kind = art_cell_kind(cell);
      if (!kind) line_push_span(line, art_utf8(cell.glyph), K::Text);
      else if (cell.role == U'b' && cell.glyph == U'█') line_push_span(line, "█", K::Bark);
      else if (cell.role == U'D') line_push_span(line, " ", K::DimFill);
      else line_push_span(line, art_utf8(cell.glyph), *kind);
    }
    out.push_back(std::move(line));
  }
  return out;
}

void art_draw(Buffer& buf, std::uint16_t column, std::uint16_t row, const ArtFrame& frame, const Theme& theme,
              std::optional<unsigned> lit) {
  const Rect& area = buf.area();
  for (std::size_t r = 0; r < frame.rows.size(); ++r) {
    const std::uint64_t y = std::uint64_t{row} + r;
    if (y >= area.height) break;
    std::size_t roots = 0;
    for (std::size_t i = 0; i < frame.rows[r].size(); ++i) {
      const ArtCell& cell = frame.rows[r][i];
      const bool is_root = cell.role == U'r';
      const bool lit_here = is_root && lit && roots == *lit;
      if (is_root) ++roots;
      const std::uint64_t x = std::uint64_t{column} + i;
      if (x >= area.width) continue;
      const std::optional<ColourKind> kind = art_cell_kind(cell, lit_here);
      if (!kind) continue;
      Cell* target = buf.at(static_cast<std::uint16_t>(area.x + x), static_cast<std::uint16_t>(area.y + y));
      if (!target) continue;
      const bool blank = cell.role == U'D' || (cell.role == U'b' && cell.glyph == U'█');
      target->symbol = blank ? std::string(" ") : art_utf8(cell.glyph);
      target->apply(theme_colour(theme, *kind));
    }
  }
}

ArtFrame art_frame_with_face(const ArtFrame& frame, std::string_view face, std::string_view replacement) {
  ArtFrame out = frame;
  const std::u32string want = art_chars(face), put = art_chars(replacement);
  if (want.empty() || want.size() != put.size()) return out;
  for (auto& row : out.rows) {
    for (std::size_t i = 0; i + want.size() <= row.size(); ++i) {
      bool match = true;
      for (std::size_t j = 0; j < want.size() && match; ++j) match = row[i + j].glyph == want[j];
      if (!match) continue;
      for (std::size_t j = 0; j < put.size(); ++j) row[i + j].glyph = put[j];
      break;
    }
  }
  return out;
}

ArtFrame art_frame_twice(const ArtFrame& frame) {
  ArtFrame out;
  out.name = frame.name + "-twice";
  const std::size_t w = std::size_t{frame.width} * 2, h = frame.rows.size() * 2;
  out.rows.assign(h, std::vector<ArtCell>(w, art_blank()));
  for (std::size_t y = 0; y < frame.rows.size(); ++y)
    for (std::size_t x = 0; x < frame.rows[y].size() && x < frame.width; ++x) {
      const std::array<ArtCell, 4> four = art_doubled(frame.rows[y][x]);
      out.rows[2 * y][2 * x] = four[0];
      out.rows[2 * y][2 * x + 1] = four[1];
      out.rows[2 * y + 1][2 * x] = four[2];
      out.rows[2 * y + 1][2 * x + 1] = four[3];
    }
  out.width = static_cast<std::uint16_t>(std::min<std::size_t>(w, UINT16_MAX));
  out.height = static_cast<std::uint16_t>(std::min<std::size_t>(h, UINT16_MAX));
  return out;
}

ArtFrame art_frame_at_plate_size(std::string_view name) {
  if (const ArtFrame* plate = art_frame_find(tovrin_art_frames(), std::string(name) + "-plate")) return *plate;
  return art_frame_twice(tovrin_art_frame(name));
}

void sprite_draw_small(Buffer& buf, std::uint16_t column, std::uint16_t row, std::uint8_t species,
                       std::uint8_t state, std::uint64_t tick, const Theme& theme, bool twice) {
  const std::string name = fmt::format("{}-{}", kSpeciesWords[std::min<std::uint8_t>(species, 2)],
                                       kStateWords[std::min<std::uint8_t>(state, 4)]);
  const ArtFrame frame = twice ? art_frame_at_plate_size(name) : tovrin_art_frame(name);
  const std::uint32_t box_w = twice ? 26 : 13, box_h = twice ? 14 : 7;
  const std::uint32_t left = frame.width < box_w ? (box_w - frame.width) / 2 : 0;
  const std::uint32_t top = frame.height < box_h ? box_h - frame.height : 0;
  const auto at = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, UINT16_MAX)); };
  const std::uint16_t x0 = at(std::uint32_t{column} + left), y0 = at(std::uint32_t{row} + top);
  std::size_t n = 0;
  for (const auto& r : frame.rows) n = std::max(n, art_root_count(r));
  if (state != 0) {
    art_draw(buf, x0, y0, frame, theme, std::nullopt);
    return;
  }
  const unsigned lit = static_cast<unsigned>(tick % std::max<std::size_t>(n, 1));
  art_draw(buf, x0, y0, frame, theme, lit);
  if (n == 0 || lit != n - 1) return;
  for (std::size_t r = frame.rows.size(); r-- > 0;) {
    std::optional<std::size_t> rightmost;
    for (std::size_t i = 0; i < frame.rows[r].size(); ++i)
      if (frame.rows[r][i].role == U'r') rightmost = i;
    if (!rightmost) continue;
    draw_text_clipped(buf, at(std::uint32_t{x0} + *rightmost + 1), at(std::uint32_t{y0} + r), "\u2022",
                      theme_colour(theme, K::Amber));
    break;
  }
}

void sprite_face(Buffer& buf, std::uint16_t column, std::uint16_t row, std::uint8_t species, const Theme& theme) {
  const std::string name = fmt::format("{}-working", kSpeciesWords[std::min<std::uint8_t>(species, 2)]);
  const ArtFrame frame = art_frame_with_face(tovrin_art_frame(name), "o_o", "^_^");
  const std::uint32_t left = frame.width < 13 ? (13 - frame.width) / 2 : 0;
  const std::uint32_t top = frame.height < 7 ? 7 - frame.height : 0;
  art_draw(buf, static_cast<std::uint16_t>(std::min<std::uint32_t>(column + left, UINT16_MAX)),
           static_cast<std::uint16_t>(std::min<std::uint32_t>(row + top, UINT16_MAX)), frame, theme, std::nullopt);
}

}  // namespace tovrin::tui
