// Colours by kind: the day and night palettes, the xterm 256-colour fallback,
// and the styles every screen draws with. Screens ask for a colour kind (0 to
// 19), never for a colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::tui {

/// A cell colour: the terminal's own default, a 24-bit colour or an xterm index.
struct Colour {
  enum class Form : std::uint8_t { Reset, Rgb, Indexed };
  Form form = Form::Reset;
  std::uint32_t value = 0;  // 0xRRGGBB for Rgb, 0 to 255 for Indexed

  static Colour reset() { return {}; }
  static Colour rgb(std::uint32_t rgb) { return {Form::Rgb, rgb & 0xFFFFFFu}; }
  static Colour indexed(std::uint8_t index) { return {Form::Indexed, index}; }
  bool operator==(const Colour&) const = default;
};

/// Text modifiers, as bits.
enum Modifier : std::uint8_t {
  kBold = 1,
  kItalic = 2,
  kUnderlined = 4,
  kReversed = 8,
  kCrossedOut = 16,
};

/// What a drawing call puts on cells: each colour when present, modifiers to
/// add and to remove.
struct Style {
  std::optional<Colour> fg;
  std::optional<Colour> bg;
  std::optional<Colour> underline;
  std::uint8_t add = 0;
  std::uint8_t sub = 0;

  /// This style with `other` laid over it: its colours where it has them, its
  /// modifiers added and removed after these.
  Style patch(const Style& other) const;
  bool operator==(const Style&) const = default;
};

/// Which setting built the theme.
enum class ThemeMode : std::uint8_t { Clock = 0, Night = 1, Day = 2, Terminal = 3 };

/// The colours in use. Built by the session's theme builder; read here.
struct Theme {
  std::optional<std::uint32_t> background;  // from the terminal's own background (terminal mode)
  bool day = false;                         // day palette, else night
  bool palette_256 = false;                 // write xterm indices instead of 24-bit colours
  bool own_background = true;               // the theme paints its background behind text
  bool background_set = false;              // the terminal's default background is already the theme's
  ThemeMode mode = ThemeMode::Night;
};

/// A colour kind, 0 to 19.
using ColourKind = std::uint8_t;
inline constexpr ColourKind kKindCount = 20;

/// The style of a colour kind under the theme. Kinds past 19 read as kind 0.
Style theme_colour(const Theme& theme, ColourKind kind);

/// The nearest xterm colour index (16 to 255) of a 24-bit colour.
std::uint8_t rgb_to_xterm256(std::uint8_t r, std::uint8_t g, std::uint8_t b);

/// A 24-bit colour as the theme writes it: itself, or its xterm index.
Colour theme_rgb(const Theme& theme, std::uint32_t rgb);

/// The theme's name as a screen shows it ("night by your clock", "day",
/// "your terminal's colours").
std::string theme_name_text(const Theme& theme);

}  // namespace tovrin::tui
