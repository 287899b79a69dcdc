// The mascot's art: the parser's faults, the built-in files' frames, sizes and
// faces, drawing into a buffer (cut at its edges, transparent where no role
// is), face swaps, doubling, and the tovri of every species in every state.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/draw/sprite.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

std::string frame_glyphs(const ArtFrame& frame) {
  std::string out;
  for (const auto& row : frame.rows) {
    for (const ArtCell& c : row) append_utf8(out, c.glyph);
    out += "\n";
  }
  return out;
}

// Whether some row holds the face as a run of cells with that role.
bool frame_has_face(const ArtFrame& frame, std::u32string_view face, char32_t role) {
  for (const auto& row : frame.rows)
    for (std::size_t i = 0; i + face.size() <= row.size(); ++i) {
      bool match = true;
      for (std::size_t j = 0; j < face.size() && match; ++j)
        match = row[i + j].glyph == face[j] && row[i + j].role == role;
      if (match) return true;
    }
  return false;
}

std::u32string_view face_of_state(std::string_view state) {
  if (state == "working") return U"o_o";
  if (state == "done") return U"^_^";
  if (state == "resting") return U"-_-";
  if (state == "dormant") return U"u_u";
  return U"x_x";
}

TEST(transcript_art, ParseFaultsNameTheLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {" |b\n", "line 1: a row before any frame"},
      {"frame x\n |b\n", "line 2: a role on an empty cell"},
      {"# c\nframe x\nab\n", "line 3: no | between art and roles"},
      {"frame\n", "line 1: no | between art and roles"},
      {"frame x\na|bb\n", "line 2: more roles than cells"},
      {"frame x\nab|\nabc|\n", "line 3: frame x has rows of different widths"},
      {"frame x\na|z\n", "line 2: no role 'z'"},
      {"frame x\na|\t\n", "line 2: no role '\\t'"},
      {"frame x\n\t|\n", "line 2: '\\t' isn't a character SF Mono and Menlo both have"},
      {"frame x\n\u00e9|i\n", "line 2: '\u00e9' isn't a character SF Mono and Menlo both have"},
      {"frame x\nab|b|\n", "line 2: no role '|'"},
  };
  for (const auto& c : cases) {
    const auto parsed = art_parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

TEST(transcript_art, ParseRowsRolesAndLineEnds) {
  const std::string text = "# art\nframe  a \n\u2588o|bm\n \u2500|Dr\n\nframe a\nx|\nframe   \n";
  const auto lf = art_parse(text);
  ASSERT_TRUE(lf.has_value()) << lf.error().text();
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto with_cr = art_parse(crlf);
  ASSERT_TRUE(with_cr.has_value());
  EXPECT_EQ(*lf, *with_cr);
  ASSERT_EQ(lf->size(), 3u);
  const ArtFrame& a = (*lf)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.width, 2);
  EXPECT_EQ(a.height, 2);
  EXPECT_EQ(a.rows[1][0], (ArtCell{U' ', U'D'}));
  EXPECT_EQ((*lf)[1].rows[0][0].role, U' ');  // fewer roles than cells: blank
  EXPECT_EQ((*lf)[2].name, "");
  EXPECT_EQ(art_frame_find(*lf, "a"), &(*lf)[0]);  // the first of two with one name
  EXPECT_EQ(art_frame_find(*lf, "b"), nullptr);
}

TEST(transcript_art, BuiltInFilesHoldEveryFrameAtItsSize) {
  const auto tovrin = art_parse(builtin_tovrin_art_text());
  ASSERT_TRUE(tovrin.has_value()) << tovrin.error().text();
  ASSERT_EQ(tovrin->size(), 15u);
  std::size_t i = 0;
  for (std::string_view species : kSpeciesWords)
    for (std::string_view state : kStateWords) {
      const ArtFrame& f = (*tovrin)[i++];
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.name, std::string(species) + "-" + std::string(state));
      EXPECT_EQ(f.width, species == "oak" ? 13 : 11);
      EXPECT_EQ(f.height, species == "oak" ? 6 : 7);
      EXPECT_TRUE(frame_has_face(f, face_of_state(state), state == "stopped" ? U'e' : U'm')) << frame_glyphs(f);
      bool roots = false;
      for (const auto& row : f.rows)
        for (const ArtCell& c : row) roots = roots || c.role == U'r';
      EXPECT_EQ(roots, state == "working");
    }
  const auto rozadu = art_parse(builtin_rozadu_art_text());
  ASSERT_TRUE(rozadu.has_value()) << rozadu.error().text();
  const std::vector<std::string> names{"live-working", "live-done", "live-dormant", "live-stopped", "live-resting", "plate"};
  ASSERT_EQ(rozadu->size(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    const ArtFrame& f = (*rozadu)[k];
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(f.name, names[k]);
    const bool plate = names[k] == "plate";
    EXPECT_EQ(f.width, plate ? 22 : 11);
    EXPECT_EQ(f.height, plate ? 8 : 5);
    const std::string state = plate ? "working" : names[k].substr(5);
    EXPECT_TRUE(frame_has_face(f, face_of_state(state), state == "stopped" ? U'e' : U'm')) << frame_glyphs(f);
  }
  EXPECT_EQ(&rozadu_art_frame("plate"), &rozadu_art_frames().back());
  EXPECT_EQ(&tovrin_art_frames(), &tovrin_art_frames());
}

TEST(transcript_art, DrawCutsAtTheEdgeAndLeavesTransparentCells) {
  const auto frames = art_parse("frame f\nab|i \n\u2588c|bD\n");
  ASSERT_TRUE(frames.has_value());
  Theme theme;
  Buffer buf({2, 1, 3, 2});
  buf.at(3, 1)->symbol = "z";
  art_draw(buf, 0, 0, (*frames)[0], theme, std::nullopt);
  EXPECT_EQ(buf.at(2, 1)->symbol, "a");
  EXPECT_EQ(buf.at(3, 1)->symbol, "z");  // no role: untouched
  EXPECT_EQ(buf.at(2, 2)->symbol, " ");  // a bark block is a painted blank
  EXPECT_EQ(buf.at(2, 2)->bg, *theme_colour(theme, ColourKind::OnBark).bg);
  EXPECT_EQ(buf.at(3, 2)->bg, *theme_colour(theme, ColourKind::DimFill).bg);
  Buffer edge({0, 0, 3, 2});
  art_draw(edge, 2, 1, (*frames)[0], theme, std::nullopt);  // only the top-left cell fits
  EXPECT_EQ(edge.at(2, 1)->symbol, "a");
  art_draw(edge, 65535, 65535, (*frames)[0], theme, std::nullopt);  // far outside: nothing, no wrap-around
  EXPECT_EQ(edge.at(0, 0)->symbol, " ");
}

TEST(transcript_art, EverySpeciesInEveryStateInItsBox) {
  Theme theme;
  std::string drawn;
  for (std::uint8_t species = 0; species < 3; ++species)
    for (std::uint8_t state = 0; state < 5; ++state) {
      Buffer buf({0, 0, 13, 7});
      sprite_draw_small(buf, 0, 0, species, state, 2, theme, false);
      std::string text;
      for (std::uint16_t y = 0; y < 7; ++y)
        for (std::uint16_t x = 0; x < 13; ++x) text += buf.at(x, y)->symbol;
      std::string face;
      append_utf8(face, face_of_state(kStateWords[state])[0]);
      face += "_";
      append_utf8(face, face_of_state(kStateWords[state])[2]);
      EXPECT_NE(text.find(face), std::string::npos) << kSpeciesWords[species] << " " << kStateWords[state];
      drawn += std::string(kSpeciesWords[species]) + "-" + std::string(kStateWords[state]) + "\n" +
               testing::dump_cells(buf, theme);
    }
  const char* root = std::getenv("TOVRIN_SOURCE_DIR");
  const auto path = std::filesystem::path(root ? root : ".") / "cli/tui/testdata/transcript/art_small.txt";
  if (std::getenv("TOVRIN_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << drawn;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(drawn, want.str());
}

TEST(transcript_art, RootsLightInTurnAndTheSeedShowsAtTheLast) {
  const auto frames = art_parse("frame w\n\u2500\u2500\u2500 |rrr\n\u2500\u2500\u2500 |rrr\n\u2500\u2500  |rr\n");
  ASSERT_TRUE(frames.has_value());
  Theme theme;
  const Style bright = theme_colour(theme, ColourKind::Bright);
  const auto lit_column = [&](const ArtFrame& f, unsigned lit, std::uint16_t row) {
    Buffer buf({0, 0, 5, 3});
    art_draw(buf, 0, 0, f, theme, lit);
    for (std::uint16_t x = 0; x < 4; ++x)
      if (buf.at(x, row)->fg == *bright.fg) return int(x);
    return -1;
  };
  EXPECT_EQ(lit_column((*frames)[0], 2, 0), 2);
  EXPECT_EQ(lit_column((*frames)[0], 2, 1), 2);
  EXPECT_EQ(lit_column((*frames)[0], 2, 2), -1);
  // The built-in working birch: at the last root, a seed right of the lowest root row.
  Buffer buf({0, 0, 13, 7});
  const ArtFrame& birch = tovrin_art_frame("birch-working");
  std::size_t n = 0;
  for (const auto& row : birch.rows) {
    std::size_t k = 0;
    for (const ArtCell& c : row) k += c.role == U'r';
    n = std::max(n, k);
  }
  sprite_draw_small(buf, 0, 0, 0, 0, n - 1, theme, false);
  bool seed = false;
  for (std::uint16_t y = 0; y < 7; ++y)
    for (std::uint16_t x = 0; x < 13; ++x) seed = seed || buf.at(x, y)->symbol == "\u2022";
  EXPECT_TRUE(seed);
}

TEST(transcript_art, FaceSwapAndDoubling) {
  const ArtFrame& working = tovrin_art_frame("pine-working");
  const ArtFrame smiling = art_frame_with_face(working, "o_o", "^_^");
  EXPECT_TRUE(frame_has_face(smiling, U"^_^", U'm'));
  EXPECT_FALSE(frame_has_face(smiling, U"o_o", U'm'));
  EXPECT_EQ(smiling.width, working.width);
  const ArtFrame twice = art_frame_twice(working);
  EXPECT_EQ(twice.name, "pine-working-twice");
  EXPECT_EQ(twice.width, 22);
  EXPECT_EQ(twice.height, 14);
  const auto one = art_parse("frame d\n\u2588\u2571\u2500o|bsrm\n");
  ASSERT_TRUE(one.has_value());
  const ArtFrame big = art_frame_twice((*one)[0]);
  EXPECT_EQ(big.rows[0][0], (ArtCell{U'\u2588', U'b'}));                            // bark fills its block
  EXPECT_EQ(big.rows[0][3], (ArtCell{U'\u2571', U's'}));                            // ╱ upper right
  EXPECT_EQ(big.rows[1][2], (ArtCell{U'\u2571', U's'}));                            // and lower left
  EXPECT_EQ(big.rows[1][5], (ArtCell{U'\u2500', U'r'}));                            // ─ keeps joining rightward
  EXPECT_EQ(big.rows[1][6], (ArtCell{U'o', U'm'}));                                 // a mark in the lower left
  EXPECT_EQ(big.rows[0][6], (ArtCell{U'\u2588', U'b'}));                            // on bark
  EXPECT_EQ(art_frame_at_plate_size("oak-done"), art_frame_twice(tovrin_art_frame("oak-done")));
}

TEST(transcript_art, PlateLinesKeepTheBarkVisibleWithoutColours) {
  const std::vector<SpanLine> lines = art_frame_lines(rozadu_art_frame("plate"));
  ASSERT_EQ(lines.size(), 8u);
  for (const SpanLine& line : lines) EXPECT_EQ(text_display_width(spans_joined_text(line)), 22u);
  EXPECT_NE(spans_joined_text(lines[2]).find("o_o"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::tui
