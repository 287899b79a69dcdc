#include "cli/app/proxy/messages/count_tokens.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/encodings.hpp"
#include "base/json.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "base/text.hpp"

namespace tovrin::app::proxy {

namespace {

using Json = nlohmann::json;

std::uint64_t thirds_of(const Json& value) {
  return value.is_string() ? bytes_token_estimate(value.get_ref<const std::string&>().size()) : 0;
}

// A tile side count as a whole number; the values here stay far inside the range.
std::uint64_t whole(double value) {
  if (!(value > 0)) return 0;
  return static_cast<std::uint64_t>(std::min(value, 1e15));
}

std::uint64_t content_tokens(const Json& content) {
  if (content.is_string()) return bytes_token_estimate(content.get_ref<const std::string&>().size());
  if (!content.is_array()) return 0;
  std::uint64_t n = 0;
  for (const auto& part : content) {
    if (part.is_object()) {
      auto image = part.find("image_url");
      if (image != part.end() && image->is_object()) {
        auto url = image->find("url");
        if (url != image->end() && url->is_string()) {
          n += picture_url_tokens(url->get_ref<const std::string&>());
          continue;
        }
      }
      auto text = part.find("text");
      if (text != part.end()) n += thirds_of(*text);
    }
  }
  return n;
}

std::uint64_t message_tokens(const Json& message) {
  std::uint64_t n = 4;
  if (!message.is_object()) return n;
  if (auto it = message.find("content"); it != message.end()) n += content_tokens(*it);
  if (auto it = message.find("reasoning_content"); it != message.end()) n += thirds_of(*it);
  if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      Json function;
      if (call.is_object())
        if (auto it = call.find("function"); it != call.end()) function = *it;
      n += bytes_token_estimate(json::dump_compact(function).size());
    }
  }
  return n;
}

}  // namespace

std::uint64_t proxy_picture_tokens(std::uint32_t width, std::uint32_t height) {
  const double w = width == 0 ? 1.0 : width;
  const double h = height == 0 ? 1.0 : height;
  double tw = 32 * std::max(1.0, std::round(w / 32));
  double th = 32 * std::max(1.0, std::round(h / 32));
  if (tw * th > 4194304.0) {
    const double s = std::sqrt(w * h / 4194304.0);
    tw = 32 * std::max(1.0, std::floor(w / s / 32));
    th = 32 * std::max(1.0, std::floor(h / s / 32));
  } else if (tw * th < 8192.0) {
    const double s = std::sqrt(8192.0 / (w * h));
    tw = 32 * std::ceil(w * s / 32);
    th = 32 * std::ceil(h * s / 32);
  }
  return whole(tw / 32) * whole(th / 32) + 3;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size_from_bytes(std::string_view bytes,
                                                                               tools::PictureKind kind) {
  return tools::picture_dimensions(bytes, kind);
}

std::uint64_t picture_url_tokens(std::string_view url) {
  const std::uint64_t fallback = proxy_picture_tokens(4096, 4096);
  constexpr std::string_view kMarker = ";base64,";
  const auto at = url.find(kMarker);
  if (at == std::string_view::npos) return fallback;
  auto bytes = base64_decode_string(url.substr(at + kMarker.size()), Base64::Standard);
  if (!bytes) return fallback;
  auto kind = tools::picture_kind_of_bytes(*bytes);
  if (!kind) return fallback;
  auto size = picture_size_from_bytes(*bytes, *kind);
  if (!size) return fallback;
  return proxy_picture_tokens(size->first, size->second);
}

std::uint64_t messages_count_tokens(const Json& chat_request) {
  if (!chat_request.is_object()) return 0;
  std::uint64_t n = 0;
  if (auto messages = chat_request.find("messages"); messages != chat_request.end() && messages->is_array())
    for (const auto& message : *messages) n += message_tokens(message);
  if (auto tools = chat_request.find("tools"); tools != chat_request.end()) n += bytes_token_estimate(json::dump_compact(*tools).size());
  return n;
}

}  // namespace tovrin::app::proxy
