// The watch page's gate and headers: its random keys, the Host and Origin
// checks every route passes, the key compared in constant time, and the
// headers every answer carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace tovrin::tui::watch {

/// 16 random bytes as 32 lowercase hexadecimal digits.
std::string watch_key_new();

/// True when both are as long and equal byte for byte; the time taken does not
/// depend on where they differ.
bool watch_key_equal(std::string_view given, std::string_view expected);

/// A refusal of the gate: the status and its words.
struct GateRefusal {
  int status = 403;
  std::string words;
};

/// `watch_check_host_origin`: the Host must name 127.0.0.1 or localhost with
/// `port`; an Origin, when there is one, must be that page's; the key in the
/// address must be the expected one.
std::optional<GateRefusal> watch_check_host_origin(const http::Headers& headers, std::uint16_t port,
                                                   std::string_view key_given, std::string_view key_expected);

/// Sets the headers every answer of the window carries (no caching, no
/// sniffing, no referrer, never framed).
void watch_no_store_response(http::ServerResponse& answer);
/// The headers of a preview answer: the common ones (but the frame refusal),
/// the content type and the frame-ancestors naming only the window's port.
void watch_frame_headers(http::ServerResponse& answer, std::string_view content_type, std::uint16_t window_port);
/// A refusal as plain text with the common headers.
http::ServerResponse preview_answer_error(int status, std::string_view words);

/// Replaces the header called `name` (any case) or adds it.
void watch_header_set(http::Headers& headers, std::string_view name, std::string value);

}  // namespace tovrin::tui::watch
