// The two palettes, the background rules and the 256-colour fallback.
#include "cli/tui/draw/theme.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/text.hpp"

namespace tovrin::tui {

std::optional<ThemeMode> parse_colours_word(std::string_view word) {
  const std::string w = ascii_lower(trim_white_space(word));
  if (w == "clock") return ThemeMode::Clock;
  if (w == "night" || w == "cyanotype") return ThemeMode::Night;
  if (w == "day" || w == "whiteprint") return ThemeMode::Day;
  if (w == "terminal") return ThemeMode::Terminal;
  return std::nullopt;
}

namespace {

struct KindColours {
  std::uint32_t day;
  std::uint32_t night;
  std::uint8_t modifiers;
  bool has_fg;
};

constexpr std::array<KindColours, kKindCount> kKinds{{
    {0x14324F, 0xE6EEF3, 0, true},            // 0 body text
    {0x14324F, 0xE6EEF3, kBold, true},        // 1 keys, the product word
    {0x14324F, 0xE6EEF3, kItalic, true},      // 2
    {0x14324F, 0xE6EEF3, kUnderlined, true},  // 3
    {0x4E6B86, 0x9DB4C9, 0, true},            // 4 notes, separators
    {0x4E6B86, 0x9DB4C9, kBold, true},        // 5 panel titles, labels
    {0xC6D3DD, 0x2B4C6E, 0, true},            // 6 rules
    {0x9A5B00, 0xEBAA45, 0, true},            // 7 credits
    {0x9A5B00, 0xEBAA45, kBold, true},        // 8
    {0xB8321F, 0xF07A66, 0, true},            // 9 warnings
    {0x0F2C4A, 0xFFFFFF, kBold, true},        // 10 the cursor
    {0xA9C0D3, 0x4E6B86, 0, true},            // 11
    {0x4E6B86, 0x9DB4C9, kCrossedOut, true},  // 12
    {0x4E6B86, 0x9DB4C9, kItalic, true},      // 13
    {0x173C63, 0xEEF3F6, 0, true},            // 14
    {0xF3F6F7, 0x173C63, 0, true},            // 15 bar
    {0xF3F6F7, 0x173C63, kBold, true},        // 16 bar
    {0xF07A66, 0xB8321F, kBold, true},        // 17 bar
    {0x173C63, 0xEEF3F6, kReversed, true},    // 18
    {0, 0, 0, false},                         // 19 a highlight background only
}};

constexpr std::uint32_t kDayBackground = 0xF3F6F7;
constexpr std::uint32_t kNightBackground = 0x0F2C4A;
constexpr std::uint32_t kDayBar = 0x173C63;
constexpr std::uint32_t kNightBar = 0xEEF3F6;
constexpr std::uint32_t kDayHighlight = 0xA9C0D3;
constexpr std::uint32_t kNightHighlight = 0x4E6B86;

constexpr std::array<int, 6> kCubeLevels{0, 95, 135, 175, 215, 255};

// The nearest cube level's number; on a tie the lower level wins.
int nearest_level(int channel) {
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(kCubeLevels[i] - channel) < std::abs(kCubeLevels[best] - channel)) best = i;
  return best;
}

int squared_distance(int r0, int g0, int b0, int r1, int g1, int b1) {
  return (r0 - r1) * (r0 - r1) + (g0 - g1) * (g0 - g1) + (b0 - b1) * (b0 - b1);
}

}  // namespace

Style Style::patch(const Style& other) const {
  Style out = *this;
  if (other.fg) out.fg = other.fg;
  if (other.bg) out.bg = other.bg;
  if (other.underline) out.underline = other.underline;
  out.add = static_cast<std::uint8_t>((out.add & ~other.sub) | other.add);
  out.sub = static_cast<std::uint8_t>((out.sub & ~other.add) | other.sub);
  return out;
}

std::uint8_t rgb_to_xterm256(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int ri = nearest_level(r), gi = nearest_level(g), bi = nearest_level(b);
  const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
  if (hi - lo < 24) {
    const int average = (r + g + b) / 3;
    const int k = std::min(std::max(average - 8, 0) / 10, 23);
    const int grey = 8 + 10 * k;
    const int grey_distance = squared_distance(grey, grey, grey, r, g, b);
    const int cube_distance = squared_distance(kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi], r, g, b);
    if (grey_distance < cube_distance) return static_cast<std::uint8_t>(232 + k);
  }
  return static_cast<std::uint8_t>(16 + 36 * ri + 6 * gi + bi);
}

Colour theme_rgb(const Theme& theme, std::uint32_t rgb) {
  if (!theme.palette_256) return Colour::rgb(rgb);
  return Colour::indexed(rgb_to_xterm256(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                         static_cast<std::uint8_t>(rgb)));
}

std::string_view colour_kind_name(ColourKind kind) {
  static constexpr std::array<std::string_view, kKindCount> kNames{
      "Text",        "TextBold",    "TextItalic", "TextUnderlined", "Muted",    "MutedBold",  "Rule",
      "Amber",       "AmberBold",   "Alert",      "Bright",         "Dim",      "MutedStruck", "MutedItalic",
      "Bark",        "OnBark",      "OnBarkBold", "EmberOnBark",    "BarkReversed", "DimFill"};
  const std::uint8_t n = colour_kind_number(kind);
  return n < kKindCount ? kNames[n] : kNames[0];
}

Style theme_colour(const Theme& theme, ColourKind kind_in) {
  const std::uint8_t kind = colour_kind_number(colour_kind_of(colour_kind_number(kind_in)));
  const KindColours& k = kKinds[kind];
  Style style;
  if (k.has_fg) style.fg = theme_rgb(theme, theme.day ? k.day : k.night);
  if (kind >= 15 && kind <= 17) {
    style.bg = theme_rgb(theme, theme.day ? kDayBar : kNightBar);
  } else if (kind == 19) {
    style.bg = theme_rgb(theme, theme.day ? kDayHighlight : kNightHighlight);
  } else if (theme.own_background && !theme.background_set) {
    style.bg = theme_rgb(theme, theme.day ? kDayBackground : kNightBackground);
  } else {
    style.bg = Colour::reset();
  }
  style.add = k.modifiers;
  return style;
}

std::string theme_name_text(const Theme& theme) {
  const std::string palette = theme.day ? "day" : "night";
  switch (theme.mode) {
    case ThemeMode::Clock: return palette + " by your clock";
    case ThemeMode::Terminal: return "your terminal's colours";
    case ThemeMode::Night:
    case ThemeMode::Day: break;
  }
  return palette;
}

bool clock_hour_is_day(int hour) { return hour >= 6 && hour <= 18; }

int local_hour_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return 12;
  return local.tm_hour;
}

Theme theme_for_setting(ThemeMode mode, std::optional<std::uint32_t> reported_background, bool palette_256, int hour) {
  Theme theme;
  theme.mode = mode;
  theme.palette_256 = palette_256;
  switch (mode) {
    case ThemeMode::Night: theme.day = false; return theme;
    case ThemeMode::Day: theme.day = true; return theme;
    case ThemeMode::Clock: theme.day = clock_hour_is_day(hour); return theme;
    case ThemeMode::Terminal: break;
  }
  return theme_from_background(reported_background, palette_256, hour);
}

Theme theme_from_background(std::optional<std::uint32_t> reported_background, bool palette_256, int hour) {
  Theme theme;
  theme.mode = ThemeMode::Terminal;
  theme.palette_256 = palette_256;
  theme.own_background = false;
  if (!reported_background) {
    theme.day = clock_hour_is_day(hour);
    return theme;
  }
  const std::uint32_t rgb = *reported_background;
  const int channels[3] = {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                           static_cast<int>(rgb & 0xFF)};
  auto linear = [](int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const double luminance = 0.2126 * linear(channels[0]) + 0.7152 * linear(channels[1]) + 0.0722 * linear(channels[2]);
  theme.day = luminance > 0.35;
  const int target[3] = {theme.day ? 20 : 230, theme.day ? 50 : 238, theme.day ? 79 : 243};
  std::uint32_t panel = 0;
  for (int i = 0; i < 3; ++i) {
    const double moved = channels[i] + (target[i] - channels[i]) * 0.09;
    const long v = std::max(0L, std::lround(moved));
    panel = (panel << 8) | static_cast<std::uint32_t>(std::min(v, 255L));
  }
  theme.background = panel;
  return theme;
}

namespace {

// The setting's number plus one, 0 while unset; the reported background, or
// -1 while none was reported.
std::atomic<int> g_colours_setting{0};
std::atomic<std::int64_t> g_reported_background{-1};
std::atomic<bool> g_background_confirmed{false};

}  // namespace

void colours_setting_set(std::optional<ThemeMode> setting) {
  g_colours_setting.store(setting ? static_cast<int>(*setting) + 1 : 0, std::memory_order_relaxed);
}

std::optional<ThemeMode> colours_setting() {
  const int code = g_colours_setting.load(std::memory_order_relaxed);
  if (code <= 0 || code > 4) return std::nullopt;
  return static_cast<ThemeMode>(code - 1);
}

void reported_background_set(std::optional<std::uint32_t> rgb) {
  g_reported_background.store(rgb ? static_cast<std::int64_t>(*rgb & 0xFFFFFFu) : -1, std::memory_order_relaxed);
}

void reported_background_keep(std::optional<std::uint32_t> rgb) {
  if (!rgb) return;
  std::int64_t none = -1;
  (void)g_reported_background.compare_exchange_strong(none, static_cast<std::int64_t>(*rgb & 0xFFFFFFu),
                                                      std::memory_order_relaxed);
}

std::optional<std::uint32_t> reported_background() {
  const std::int64_t rgb = g_reported_background.load(std::memory_order_relaxed);
  if (rgb < 0) return std::nullopt;
  return static_cast<std::uint32_t>(rgb);
}

void background_confirmed_set(bool confirmed) { g_background_confirmed.store(confirmed, std::memory_order_relaxed); }

bool background_confirmed() { return g_background_confirmed.load(std::memory_order_relaxed); }

bool terminal_needs_256_colours() {
  const char* v = std::getenv("COLORTERM");
  if (v == nullptr) return true;
  const std::string text(v);
  if (to_valid_utf8(text) != text) return true;
  const std::string lower = ascii_lower(text);
  return lower != "truecolor" && lower != "24bit";
}

Theme terminal_theme() {
  Theme theme = theme_for_setting(colours_setting().value_or(ThemeMode::Clock), reported_background(),
                                  terminal_needs_256_colours(), local_hour_now());
  theme.background_set = theme.own_background && background_confirmed();
  return theme;
}

std::string colours_theme_words() {
  std::string_view words = "by the clock: night from 19:00 to 06:00, day otherwise";
  switch (colours_setting().value_or(ThemeMode::Clock)) {
    case ThemeMode::Night: words = "night"; break;
    case ThemeMode::Day: words = "day"; break;
    case ThemeMode::Terminal: words = "your terminal's own background, the brand's colours on the text"; break;
    case ThemeMode::Clock: break;
  }
  return "colours: " + std::string(words) + "; /colours night, day, terminal or clock changes them";
}

}  // namespace tovrin::tui
