// The terminal probe: one write of three questions (the background colour, the
// keyboard protocol, the device attributes) and the replies read until the
// device attributes arrive or the time limit passes. The caller has put the
// terminal into raw mode and nothing else reads its input meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

inline constexpr std::string_view kProbeQuery = "\x1b]11;?\x1b\\\x1b[?u\x1b[c";
inline constexpr std::string_view kProbeBackgroundQuery = "\x1b]11;?\x1b\\\x1b[c";

struct ProbeResult {
  bool background_known = false;  // the terminal told its background
  std::uint32_t background_rgb = 0;    // 0xRRGGBB, 0 when unknown
  bool extended_keys_supported = false;
  bool operator==(const ProbeResult&) const = default;
};

/// Writes `query` to `out_fd`, then reads `in_fd` in pieces of at most 256
/// bytes until the device-attributes reply has come or `limit` has passed.
/// Nothing when the write fails. Blocks the calling thread for at most `limit`.
std::optional<std::string> probe_exchange(std::string_view query, std::chrono::milliseconds limit, int in_fd = 0,
                                          int out_fd = 1);
/// Whether the device-attributes reply is in the bytes: a "c" after the first "\e[?".
bool probe_reply_complete(std::string_view bytes);
/// The background colour in an OSC 11 reply as 0xRRGGBB, or nothing. Pure.
std::optional<std::uint32_t> parse_background_reply(std::string_view bytes);
/// Whether a "\e[?{digits}u" keyboard-flags reply is in the bytes. Pure.
bool keyboard_flags_reply_seen(std::string_view bytes);
/// The whole probe on standard input and output.
ProbeResult terminal_probe(std::chrono::milliseconds limit, int in_fd = 0, int out_fd = 1);

/// Puts the terminal into a whole-window view's mode (keys read raw, the
/// alternate screen, the cursor hidden, the fatal-error hooks on) and gives the
/// theme it is drawn in: the person's `colours`, with the terminal's own
/// background asked for first when they are the terminal's. Blocking.
Result<Theme> full_screen_terminal_enter();
/// Gives the terminal back as it was before the view. Never fails.
void full_screen_terminal_leave() noexcept;

}  // namespace tovrin::tui
