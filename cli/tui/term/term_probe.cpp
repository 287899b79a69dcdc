// The terminal probe and the readers of its replies.
#include "cli/tui/term/term_probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/text.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::tui {

namespace {

std::optional<unsigned> probe_hex_channel(std::string_view part) {
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty() || part.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : part) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  const unsigned m = (1u << (4 * part.size())) - 1;
  return (v * 255 + m / 2) / m;
}

}  // namespace

bool probe_reply_complete(std::string_view bytes) {
  const std::size_t start = bytes.find("\x1b[?");
  return start != std::string_view::npos && bytes.find('c', start + 3) != std::string_view::npos;
}

std::optional<std::string> probe_exchange(std::string_view query, std::chrono::milliseconds limit, int in_fd,
                                          int out_fd) {
  if (!fd_write_all(out_fd, query)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string reply;
  char piece[256];
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Whole milliseconds: under one left is one more look that doesn't wait.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    pollfd pfd{in_fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(in_fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(piece, static_cast<std::size_t>(n));
    if (probe_reply_complete(reply)) break;
  }
  return reply;
}

std::optional<std::uint32_t> parse_background_reply(std::string_view bytes) {
  const std::string text = to_valid_utf8(bytes);
  const std::size_t at = text.find("\x1b]11;");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + 5;
  const std::size_t end = text.find_first_of("\x07\x1b", from);
  const std::string_view value =
      std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (value.size() <= 3 || value.substr(0, 4) != "rgb:") return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = value.substr(4);
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  std::uint32_t rgb = 0;
  for (std::string_view part : parts) {
    const std::optional<unsigned> v = probe_hex_channel(part);
    if (!v) return std::nullopt;
    rgb = rgb * 256 + *v;
  }
  return rgb;
}

bool keyboard_flags_reply_seen(std::string_view bytes) {
  std::size_t at = 0;
  while ((at = bytes.find("\x1b[?", at)) != std::string_view::npos) {
    std::size_t i = at + 3;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') ++i;
    if (i > at + 3 && i < bytes.size() && bytes[i] == 'u') return true;
    at += 3;
  }
  return false;
}

ProbeResult terminal_probe(std::chrono::milliseconds limit, int in_fd, int out_fd) {
  const std::optional<std::string> reply = probe_exchange(kProbeQuery, limit, in_fd, out_fd);
  ProbeResult probe;
  if (!reply) return probe;
  if (const std::optional<std::uint32_t> bg = parse_background_reply(*reply)) {
    probe.background_known = true;
    probe.background_rgb = *bg;
  }
  probe.extended_keys_supported = keyboard_flags_reply_seen(*reply);
  return probe;
}

Result<Theme> full_screen_terminal_enter() {
  TOVRIN_TRY_STATUS(raw_mode_enable());
  // The terminal's own colours need its background, asked for while nothing
  // else is read from it.
  if (colours_setting() == ThemeMode::Terminal)
    if (auto reply = probe_exchange(kProbeBackgroundQuery, std::chrono::milliseconds(150)))
      reported_background_keep(parse_background_reply(*reply));
  fatal_hooks_install();
  terminal_flags().full_screen_on.store(true);
  (void)terminal_write("\x1b[?1049h\x1b[?25l\x1b[2J");
  return terminal_theme();
}

void full_screen_terminal_leave() noexcept {
  raw_mode_disable();
  (void)terminal_write("\x1b[?25h");
  full_screen_give_back();
}

}  // namespace tovrin::tui
