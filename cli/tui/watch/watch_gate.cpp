// The gate, the keys and the common headers of the watch page.
#include "cli/tui/watch/watch_gate.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/hex_prefix.hpp"

namespace tovrin::tui::watch {

std::string watch_key_new() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  hex_of_bytes(std::span<const std::uint8_t>(bytes, sizeof bytes), sizeof bytes, out);
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

bool watch_key_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    differences |= static_cast<unsigned char>(given[i] ^ expected[i]);
  // Read through a volatile so the loop is not cut short by the optimiser.
  volatile unsigned char seen = differences;
  return seen == 0;
}

namespace {

std::string gate_visible_or_empty(std::optional<std::string_view> value) {
  if (!value || !http::visible_header_value(*value)) return {};
  return std::string(*value);
}

}  // namespace

std::optional<GateRefusal> watch_check_host_origin(const http::Headers& headers, std::uint16_t port,
                                                   std::string_view key_given, std::string_view key_expected) {
  const std::string host = gate_visible_or_empty(http::find_header(headers, "Host"));
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))
    return GateRefusal{403, "this address answers only to 127.0.0.1 and localhost (DNS-rebinding protection)"};
  if (auto origin_header = http::find_header(headers, "Origin")) {
    const std::string origin = gate_visible_or_empty(origin_header);
    if (origin != fmt::format("http://127.0.0.1:{}", port) && origin != fmt::format("http://localhost:{}", port))
      return GateRefusal{403, "not from this page"};
  }
  if (!watch_key_equal(key_given, key_expected)) return GateRefusal{404, "nothing here"};
  return std::nullopt;
}

void watch_header_set(http::Headers& headers, std::string_view name, std::string value) {
  for (http::Header& h : headers)
    if (http::same_name(h.name, name)) {
      h.value = std::move(value);
      std::erase_if(headers, [&](const http::Header& other) { return &other != &h && http::same_name(other.name, name); });
      return;
    }
  headers.push_back({std::string(name), std::move(value)});
}

namespace {

void watch_common_headers(http::ServerResponse& answer) {
  watch_header_set(answer.headers, "Cache-Control", "no-store");
  watch_header_set(answer.headers, "X-Content-Type-Options", "nosniff");
  watch_header_set(answer.headers, "Referrer-Policy", "no-referrer");
}

}  // namespace

void watch_no_store_response(http::ServerResponse& answer) {
  watch_common_headers(answer);
  // The window itself is never shown in another page's frame.
  watch_header_set(answer.headers, "X-Frame-Options", "DENY");
}

void watch_frame_headers(http::ServerResponse& answer, std::string_view content_type, std::uint16_t window_port) {
  watch_common_headers(answer);
  watch_header_set(answer.headers, "Content-Type", std::string(content_type));
  watch_header_set(answer.headers, "Content-Security-Policy",
                   fmt::format("frame-ancestors http://127.0.0.1:{0} http://localhost:{0}", window_port));
}

http::ServerResponse preview_answer_error(int status, std::string_view words) {
  http::ServerResponse answer = http::text_response(status, std::string(words));
  watch_no_store_response(answer);
  return answer;
}

}  // namespace tovrin::tui::watch
