// Tests of the display texts: numbers, amounts, local dates and times, widths,
// graphemes, white space and line clipping.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>

namespace tovrin {
namespace {

TEST(Text, DigitsWithCommas) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(digits_with_commas(n), want) << n;
}

TEST(Text, FormatMicroAmount) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {1, "0.000001"},
      {10, "0.00001"},
      {100000, "0.1"},
      {250000, "0.25"},
      {1000000, "1"},
      {1500000, "1.5"},
      {10000000, "10"},
      {100000000000, "100000"},
      {123456789, "123.456789"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709.551615"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(format_micro_amount(n), want) << n;
}

// Budgets, daily limits and the proxy's amounts all pass through here.
TEST(Text, CreditsToMicrosRoundsHalfAwayAndSaturates) {
  const std::pair<double, std::uint64_t> cases[] = {
      {0.5, 500000},        {1.5, 1500000},  {2.5, 2500000}, {5, 5000000}, {50, 50000000},
      {0.000001, 1},        {0.0000015, 2},  {0.0000005, 1}, {0.0000004, 0}, {0, 0},
      {-1, 0},              {-3, 0},         {std::nan(""), 0},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [credits, micros] : cases) EXPECT_EQ(credits_to_micros(credits), micros) << credits;
}

TEST(Text, ShortestDecimalNeverUsesExponents) {
  const std::pair<double, std::string> cases[] = {
      {5, "5"},
      {50, "50"},
      {9663, "9663"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(shortest_decimal(x), want);
}

TEST(Text, ShortestDecimalReadsBackAndIsShortest) {
  // The significant digits of a decimal text: no sign, point, or zeros at either end.
  const auto significant = [](const std::string& t) {
    std::string d;
    for (char c : t)
      if (c >= '0' && c <= '9') d.push_back(c);
    const auto first = d.find_first_not_of('0');
    if (first == std::string::npos) return std::size_t{1};
    return d.find_last_not_of('0') - first + 1;
  };
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    double x;
    const std::uint64_t bits = rng();
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    const std::string s = shortest_decimal(x);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
    // The fewest digits that printf needs to read back to x.
    std::size_t fewest = 1;
    for (;; ++fewest) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(fewest - 1), x);
      if (std::strtod(buf, nullptr) == x) break;
    }
    ASSERT_EQ(significant(s), fewest) << s;
  }
}

// Runs a test body in a chosen time zone and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
    set_fixed_utc_offset_minutes(std::nullopt);
  }

 private:
  std::optional<std::string> old_;
};

constexpr std::uint64_t kJan5Midnight = 1704412800;   // 2024-01-05 00:00:00 UTC
constexpr std::uint64_t kDec31LastSecond = 1704067199;  // 2023-12-31 23:59:59 UTC
constexpr std::uint64_t kMar10At0905 = 1710061559;     // 2024-03-10 09:05:59 UTC

TEST(Text, MonthDayAndClockInUtc) {
  TimeZone tz("UTC");
  EXPECT_EQ(format_month_day(kJan5Midnight * 1000), "5 Jan");
  EXPECT_EQ(format_month_day(kDec31LastSecond * 1000 + 999), "31 Dec");
  EXPECT_EQ(format_clock_time(kJan5Midnight * 1000), "00:00");
  // 999 ms past the minute still shows that minute: cut, not rounded.
  EXPECT_EQ(format_clock_time(kMar10At0905 * 1000 + 999), "09:05");
  EXPECT_EQ(format_clock_time(kDec31LastSecond * 1000), "23:59");
  EXPECT_EQ(format_month_day(0), "1 Jan");
}

TEST(Text, MonthDayAndClockFollowTheLocalZone) {
  TimeZone tz("XST-5:30");  // UTC+05:30, needs no zone files
  EXPECT_EQ(format_month_day(kDec31LastSecond * 1000), "1 Jan");
  EXPECT_EQ(format_clock_time(kDec31LastSecond * 1000), "05:29");
  EXPECT_EQ(local_month_day(static_cast<std::int64_t>(kJan5Midnight)), (MonthDay{1, 5}));
  EXPECT_EQ(local_hour_minute(-3600), (HourMinute{4, 30}));  // 1969-12-31 23:00 UTC
}

TEST(Text, ConversionFailureGivesTheFallbacks) {
  TimeZone tz("UTC");
  const auto far = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(local_month_day(far), (MonthDay{1, 1}));
  EXPECT_EQ(local_hour_minute(far), (HourMinute{12, 0}));
}

TEST(Text, MonthNamesAreClampedToTheTable) {
  EXPECT_EQ(month_name(0), "Jan");
  EXPECT_EQ(month_name(1), "Jan");
  EXPECT_EQ(month_name(10), "Oct");
  EXPECT_EQ(month_name(12), "Dec");
  EXPECT_EQ(month_name(13), "Dec");
}

TEST(Text, FixedOffsetReplacesTheSystemZone) {
  TimeZone tz("XST-5:30");
  set_fixed_utc_offset_minutes(-90);
  EXPECT_EQ(format_clock_time(kJan5Midnight * 1000), "22:30");
  EXPECT_EQ(format_month_day(kJan5Midnight * 1000), "4 Jan");
  EXPECT_EQ(local_hour_minute(-60), (HourMinute{22, 29}));
  EXPECT_EQ(local_month_day(-60), (MonthDay{12, 31}));
  set_fixed_utc_offset_minutes(14 * 60);
  EXPECT_EQ(format_month_day(kDec31LastSecond * 1000), "1 Jan");
  EXPECT_EQ(format_clock_time(kDec31LastSecond * 1000), "13:59");
  // A leap day, and no overflow at the ends of the range.
  EXPECT_EQ(local_month_day(1709232300 - 14 * 3600), (MonthDay{2, 29}));
  const auto far = std::numeric_limits<std::int64_t>::max();
  EXPECT_LE(local_month_day(far).month, 12u);
  EXPECT_LE(local_hour_minute(std::numeric_limits<std::int64_t>::min()).hour, 23u);
  set_fixed_utc_offset_minutes(std::nullopt);
  EXPECT_EQ(format_clock_time(kJan5Midnight * 1000), "05:30");
}

TEST(Text, DisplayWidths) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\t\x7f", 0},
      {"日本", 4},
      {"e\u0301", 1},                              // e and a combining acute
      {"\U0001F1FA\U0001F1F8", 2},                 // a flag
      {"\U0001F1FA\U0001F1F8\U0001F1EB\U0001F1F7", 4},
      {"\U0001F1FA", 1},                           // a lone regional indicator
      {"\U0001F44D\U0001F3FD", 2},                 // thumbs up with a skin tone
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // a family joined by ZWJ
      {"\u2764\uFE0F", 2},                         // heart with emoji presentation
      {"\u2764", 1},
      {"1\uFE0F\u20E3", 2},                        // keycap one
      {"\uD55C", 2},                               // a precomposed Hangul syllable
      {"\u1112\u1161\u11AB", 2},                   // the same syllable in jamo
      {"\xff", 1},                                 // an invalid byte reads as U+FFFD
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_display_width(text), want) << text;
  EXPECT_EQ(char_display_width(U'\u0085'), 0u);
  EXPECT_EQ(char_display_width(U'x'), 1u);
  EXPECT_EQ(char_display_width(U'\u00e9'), 1u);
  EXPECT_EQ(char_display_width(U'\u4e00'), 2u);
}

TEST(Text, GraphemeClusters) {
  const std::string text = "e\u0301x\U0001F1FA\U0001F1F8\U0001F1EB\U0001F1F7"
                           "\U0001F468\u200D\U0001F469\u200D\U0001F467\r\n\xff";
  const std::vector<std::string_view> want = {
      "e\u0301", "x", "\U0001F1FA\U0001F1F8", "\U0001F1EB\U0001F1F7",
      "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\r\n", "\xff"};
  EXPECT_EQ(split_graphemes(text), want);
  EXPECT_TRUE(split_graphemes("").empty());
}

TEST(Text, CutToWidthKeepsWholeClusters) {
  EXPECT_EQ(cut_to_width("日本語", 3), "日");
  EXPECT_EQ(cut_to_width("\U0001F1FA\U0001F1F8ab", 1), "");
  EXPECT_EQ(cut_to_width("\U0001F1FA\U0001F1F8ab", 3), "\U0001F1FA\U0001F1F8a");
  EXPECT_EQ(cut_to_width("e\u0301e\u0301", 1), "e\u0301");
}

TEST(Text, ClipLine) {
  struct Case {
    const char* text;
    std::size_t columns;
    const char* want;
  };
  const Case cases[] = {
      {"hello world", 11, "hello world"},
      {"hello world", 10, "hello…"},
      {"  hello \t\n  world  ", 20, "hello world"},
      {"one two three", 7, "one two…"},
      {"one two three", 6, "one…"},
      {"", 5, ""},
      {" \u3000 ", 5, ""},
      {"a\u3000b\u00a0c", 5, "a b c"},
      {"abcdefghij", 5, "abcd…"},
      {"abcdefghij rest", 5, "abcd…"},
      {"日本語テキスト", 5, "日本…"},
      {"日本語", 4, "日…"},
      {"word", 0, "…"},
      {"\U0001F44D\U0001F3FD ok", 5, "\U0001F44D\U0001F3FD ok"},
      {"\U0001F44D\U0001F3FD ok", 4, "\U0001F44D\U0001F3FD…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_line(c.text, c.columns), c.want) << c.text << " / " << c.columns;
  const std::string long_word(200, 'x');
  EXPECT_EQ(clip_line(long_word, 160), std::string(159, 'x') + "…");
}

TEST(Text, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x08, 0x1C, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x180E, 0x41})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);

  EXPECT_EQ(trim_white_space("\u00a0\t x  y \u3000\u2028\u0085"), "x  y");
  EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("\xe2\x80"), "\xe2\x80");  // a cut character is not white space
  EXPECT_EQ(trim_white_space(" \u2003 "), "");
  EXPECT_EQ(trim_white_space("\v\f\r\n x"), "x");
  EXPECT_EQ(trim_white_space("\x1f x \x1c"), "\x1f x \x1c");  // the separators below the space are not white space
  EXPECT_EQ(trim_white_space_start(" a "), "a ");
  EXPECT_EQ(trim_white_space_end(" a\u205f"), " a");

  const std::vector<std::string_view> words = {"a", "b\u200bc", "d"};
  EXPECT_EQ(split_white_space("\u2029a \u1680 b\u200bc\r\nd\u202f"), words);
  EXPECT_EQ(white_space_find("ab\u3000c d"), 2u);
  EXPECT_EQ(white_space_find("a\u200bb\x1f"), std::string_view::npos);  // neither is white space
  EXPECT_EQ(white_space_find("\xe2\x80x\rz"), 3u);                    // a cut character is not white space
  for (const auto& [text, collapsed] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"\u2029a \u1680 b\u200bc\r\nd\u202f", "a b\u200bc d"},
           {"", ""},
           {" \t\u3000 ", ""},
           {"one", "one"},
           {"  \xff  x", "\xff x"}}) {
    EXPECT_EQ(collapse_white_space(text), collapsed) << text;
  }
}

TEST(Text, Utf8RoundTrip) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u4e00', U'\U0001F600'}) append_utf8(out, c);
  append_utf8(out, 0xD800);  // a surrogate is not a character
  EXPECT_EQ(out, "a\u00e9\u4e00\U0001F600\uFFFD");
  std::size_t pos = 0;
  std::u32string back;
  while (pos < out.size()) back.push_back(decode_utf8_at(out, pos));
  EXPECT_EQ(back, U"a\u00e9\u4e00\U0001F600\uFFFD");
  const std::string overlong = "\xc0\xaf";
  pos = 0;
  EXPECT_EQ(decode_utf8_at(overlong, pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  // One U+FFFD per maximal subpart: the cases of the Unicode standard's table 3-8
  // and its neighbours (overlong forms, surrogates, cut sequences, stray bytes).
  const std::pair<std::string, std::string> cases[] = {
      {"plain \u00e9", "plain \u00e9"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xe2\x82", "\uFFFD"},                      // a cut three-byte character
      {"a\xe2\x82" "b", "a\uFFFDb"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\x80\xbf", "\uFFFD\uFFFD"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(to_valid_utf8(in), want);
    EXPECT_EQ(into_valid_utf8(std::string(in)), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

// The block-wise repair against the character-by-character reading it replaces,
// on random texts that mix ASCII runs longer than a block with broken and whole
// sequences at every offset.
TEST(Text, RepairAgreesWithReadingEachCharacter) {
  const auto one_by_one = [](std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, decode_utf8_at(text, pos));
    return out;
  };
  const std::string pieces[] = {"a",        "0123456789abcdefghij", "\xc3\xa9", "\xe4\xb8\x80", "\xf0\x9f\x98\x80",
                                "\xc3",     "\xe4\xb8",             "\xf0\x9f", "\x80",         "\xff",
                                "\xed\xa0\x80", "\xc0\xaf",        "\n"};
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    const std::string want = one_by_one(text);
    EXPECT_EQ(to_valid_utf8(text), want) << round;
    EXPECT_EQ(into_valid_utf8(std::string(text)), want) << round;
    EXPECT_EQ(is_valid_utf8(text), want == text) << round;
    const std::size_t prefix = valid_utf8_prefix(text);
    EXPECT_TRUE(is_valid_utf8(std::string_view(text).substr(0, prefix))) << round;
    if (prefix < text.size()) {
      EXPECT_EQ(one_by_one(std::string_view(text).substr(0, prefix)), text.substr(0, prefix)) << round;
    }
  }
}

// The block-wise scans against plain loops, on texts whose line ends fall at
// every offset of a block, and at the edges.
TEST(Text, ByteCountsAndLineStartsAgreeWithAPlainScan) {
  EXPECT_EQ(count_byte("", '\n'), 0u);
  EXPECT_EQ(line_start_offset("", 1), 0u);
  EXPECT_EQ(line_start_offset("", 2), 0u);
  EXPECT_EQ(line_start_offset("a\nb\nc", 3), 4u);
  EXPECT_EQ(line_start_offset("a\nb\nc", 4), 5u);  // past the last line: the size
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    std::string text(random() % 100, 'x');
    for (char& c : text)
      if (random() % 4 == 0) c = '\n';
    std::size_t plain = 0;
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') {
        ++plain;
        starts.push_back(i + 1);
      }
    EXPECT_EQ(count_byte(text, '\n'), plain) << round;
    std::vector<std::size_t> ends;
    for (std::size_t k = 1; k < starts.size(); ++k) ends.push_back(starts[k] - 1);
    EXPECT_EQ(byte_offsets(text, '\n'), ends) << round;
    const std::string needle = text.substr(text.size() / 2, 3);
    for (std::size_t from : {std::size_t(0), text.size() / 3, text.size()})
      EXPECT_EQ(find_bytes(text, needle, from), std::string_view(text).find(needle, from)) << round;
    for (std::size_t n = 1; n <= starts.size() + 2; ++n)
      EXPECT_EQ(line_start_offset(text, n), n <= starts.size() ? starts[n - 1] : text.size()) << round << " " << n;
  }
}

TEST(Text, OutsideTextLosesEveryControlCharacter) {
  struct Case {
    std::string in, text, line;
    bool controls = true;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words", "plain words", false},
      {"clip\x1b]52;c;c2stLXNlY3JldA==\x07" "board", "clip]52;c;c2stLXNlY3JldA==board", "clip]52;c;c2stLXNlY3JldA==board"},
      {"\x1b[2Jcleared\x1b[0m", "[2Jcleared[0m", "[2Jcleared[0m"},
      {"a\nb\tc\rd", "a\nb\tcd", "a b c d"},
      {std::string("nul\0del\x7f", 8), "nuldel", "nuldel"},
      {"c1 \xc2\x9b" "31m and \xc2\x85next", "c1 31m and next", "c1 31m and  next"},
      {"one\xc2\x85two\vthree", "onetwothree", "one two three"},
      {"raw \x9b byte", "raw \xef\xbf\xbd byte", "raw \xef\xbf\xbd byte", false},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outside_text(c.in), c.text) << c.in;
    EXPECT_EQ(outside_line(c.in), c.line) << c.in;
    EXPECT_FALSE(has_control_characters(c.line));
    EXPECT_EQ(has_control_characters(c.in), c.controls) << c.in;
  }
}

TEST(Text, QuotedWordEscapesWhatATerminalWouldActOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8d", "\"8d\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"1\n2\r3\t4", "\"1\\n2\\r3\\t4\""},
      {"\x1b[31md\x7f", "\"\\u{1b}[31md\\u{7f}\""},
      {"c1 \xc2\x9b", "\"c1 \\u{9b}\""},
      {"raw \x9b byte", "\"raw \xef\xbf\xbd byte\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // What prints nothing of its own: a direction override that would turn
      // the rest of the line around, a zero-width space, a soft hyphen, the
      // line separator, a byte order mark, a private-use character, a tag.
      {"7d\xe2\x80\xae" "d1", "\"7d\\u{202e}d1\""},
      {"1\xe2\x80\x8b" "d", "\"1\\u{200b}d\""},
      {"1\xc2\xad" "d", "\"1\\u{ad}d\""},
      {"a\xe2\x80\xa8" "b", "\"a\\u{2028}b\""},
      {"\xef\xbb\xbf" "3d", "\"\\u{feff}3d\""},
      {"x\xee\x80\x80", "\"x\\u{e000}\""},
      {"x\xf3\xa0\x80\x81", "\"x\\u{e0001}\""},
      // Letters of other scripts and the marks that join them stay.
      {"\xce\xb4\xe0\xa4\x95\xe0\xa5\x8d", "\"\xce\xb4\xe0\xa4\x95\xe0\xa5\x8d\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_word(in), out) << in;
}

}  // namespace
}  // namespace tovrin
