// Colours by kind: the day and night palettes, the xterm 256-colour fallback,
// and the styles every screen draws with. Screens ask for a colour kind (0 to
// 19), never for a colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// A colours word: "clock", "night" (or "cyanotype"), "day" (or "whiteprint")
/// or "terminal", trimmed and without regard to ASCII case; anything else
/// gives nothing. Pure.
std::optional<ThemeMode> parse_colours_word(std::string_view word);

/// The colours in use. Built by `terminal_theme` (or, for a setting given
/// outright, `theme_for_setting`); read here.
struct Theme {
  std::optional<std::uint32_t> background;  // the typing area's panel, from the terminal's own background (terminal mode)
  bool day = false;                         // the day palette, else the night one
  bool palette_256 = false;                 // write xterm indices instead of 24-bit colours
  bool own_background = true;               // the theme paints its background behind text
  bool background_set = false;              // the terminal was seen to take the painted background
  ThemeMode mode = ThemeMode::Night;        // the colours setting that built it
};

/// A colour kind: what a piece of text is, which the theme turns into a style.
/// The numbers are fixed: records and other screens name kinds by number
/// (`colour_kind_of`), so a kind keeps its number for good.
enum class ColourKind : std::uint8_t {
  Text = 0,            // ordinary text
  TextBold = 1,        // what an entry is about: a path, a heading, a name
  TextItalic = 2,
  TextUnderlined = 3,
  Muted = 4,           // secondary text: details, counts, stamps, hints
  MutedBold = 5,       // gutter labels, table headings
  Rule = 6,            // box edges and rules
  Amber = 7,           // amounts of credits
  AmberBold = 8,
  Alert = 9,           // failures
  Bright = 10,
  Dim = 11,
  MutedStruck = 12,    // removed lines
  MutedItalic = 13,
  Bark = 14,           // the mascot's bark
  OnBark = 15,         // on the bark's colour
  OnBarkBold = 16,
  EmberOnBark = 17,
  BarkReversed = 18,
  DimFill = 19,        // a painted background cell
};
inline constexpr std::uint8_t kKindCount = 20;

/// The kind of a number; numbers past 19 read as `Text`.
constexpr ColourKind colour_kind_of(std::uint8_t number) {
  return number < kKindCount ? static_cast<ColourKind>(number) : ColourKind::Text;
}
/// The kind's number.
constexpr std::uint8_t colour_kind_number(ColourKind kind) { return static_cast<std::uint8_t>(kind); }
/// The kind's name as written above ("Muted").
std::string_view colour_kind_name(ColourKind kind);

/// The style of a colour kind under the theme.
Style theme_colour(const Theme& theme, ColourKind kind);

/// The nearest xterm colour index (16 to 255) of a 24-bit colour.
std::uint8_t rgb_to_xterm256(std::uint8_t r, std::uint8_t g, std::uint8_t b);

/// A 24-bit colour as the theme writes it: itself, or its xterm index.
Colour theme_rgb(const Theme& theme, std::uint32_t rgb);

/// The theme's name as a screen shows it ("night by your clock", "day",
/// "your terminal's colours").
std::string theme_name_text(const Theme& theme);

/// Whether the clock's hour (0 to 23) gives the day palette: 6 to 18.
bool clock_hour_is_day(int hour);
/// The local hour now, 12 when it can't be worked out.
int local_hour_now();
/// The theme of a colours setting: night, day, by the clock (`hour`), or the
/// terminal's own background, light or dark by the background the terminal
/// reported (by the clock without one), with the typing area's panel colour
/// moved 9% from it toward the palette's text. Pure.
Theme theme_for_setting(ThemeMode mode, std::optional<std::uint32_t> reported_background, bool palette_256, int hour);
/// The theme of the terminal setting: light or dark by the background the
/// terminal reported, with the panel colour moved 9% from it toward the
/// palette's text; by the clock (`hour`) without one. Pure.
Theme theme_from_background(std::optional<std::uint32_t> reported_background, bool palette_256, int hour);

// The process-wide colours state. Each is an atomic cell: set on the thread
// that starts a screen or takes a /colours, read by any drawing thread.

/// The colours setting: set at start from the view setting or TOVRIN_VIEW and
/// by /colours; nothing sets it back to unset (which draws as by the clock).
void colours_setting_set(std::optional<ThemeMode> setting);
std::optional<ThemeMode> colours_setting();
/// The background colour the terminal reported to the probe, kept by whoever
/// probed it; nothing while it was not asked or never answered. `set` puts a
/// value (or nothing) in place; the probes keep theirs with `keep`.
void reported_background_set(std::optional<std::uint32_t> rgb);
/// Keeps a background a probe found, unless one is kept already: the first
/// background kept stays for the rest of the run, and a probe that found
/// none takes nothing away.
void reported_background_keep(std::optional<std::uint32_t> rgb);
std::optional<std::uint32_t> reported_background();
/// Set by the drawing layer once it has painted its background and read it
/// back from the terminal: the terminal took the painted background.
void background_confirmed_set(bool confirmed);
bool background_confirmed();

/// False when COLORTERM says "truecolor" or "24bit" (any ASCII case, untrimmed).
bool terminal_needs_256_colours();

/// The theme every full screen draws with: the colours setting (unset is by
/// the clock), the local hour, the terminal's colour depth, and for the
/// terminal setting the background it reported; a painted background counts
/// as confirmed only when the drawing layer saw the terminal take it.
Theme terminal_theme();

/// "colours: {words}; /colours night, day, terminal or clock changes them",
/// the words saying which colours setting is in force.
std::string colours_theme_words();

}  // namespace tovrin::tui
