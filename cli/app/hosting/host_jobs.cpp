// The small pieces of the host job service: the job headers, the prompt-cache key,
// the requester's class, the pause states, and the service's error words.
#include <sodium.h>

#include <charconv>
#include <limits>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/hosting/host_service.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;

std::optional<std::uint64_t> expect_number(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class F>
std::string amend_models(std::string body, F&& set) {
  std::optional<Json> parsed = json::parse_or_none(body);
  if (!parsed) return body;
  Json& doc = *parsed;
  Json* data = doc.is_object() && doc.contains("data") ? &doc["data"] : nullptr;
  if (!data || !data->is_array()) return body;
  for (Json& m : *data)
    if (m.is_object()) set(m);
  return json::dump_compact(doc);
}

}  // namespace

void SharingTable::sharing_table_replace(std::set<PeerNode> table) {
  std::unique_lock lock(lock_);
  table_ = std::move(table);
}

bool SharingTable::contains(const PeerNode& node) const {
  std::shared_lock lock(lock_);
  return table_.contains(node);
}

PeerClass sharing_peer_class(const SharingTable& table, const HostPeer& peer, const std::optional<PeerNode>& named) {
  if (peer.own_socket) return 0;
  if (!peer.node) return 3;
  if (named && *named == *peer.node) return 3;
  return table.contains(*peer.node) ? 1 : 2;
}

bool host_phase_send(PauseState& channel, bool value) {
  std::lock_guard lock(channel.set_lock_);
  const bool before = channel.watch_.get();
  if (before != value) channel.watch_.set(value);
  return before;
}

Task<void> PauseState::changed_after(std::uint64_t seen) const {
  // A cancelled wait simply ends; the race that started it has moved on.
  (void)co_await watch_.changed(seen);
}

std::optional<std::array<std::uint8_t, 16>> job_id_from_hex(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

Expectation expect_header_parse(const http::Headers& headers) {
  Expectation e;
  auto value = http::find_header(headers, "x-tovrin-expect");
  if (!value || !http::visible_header_value(*value)) return e;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = trim_white_space(piece.substr(0, eq));
      const std::string_view val = trim_white_space(piece.substr(eq + 1));
      if (key == "out") e.out = expect_number(val);
      else if (key == "cached") e.cached = expect_number(val);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return e;
}

std::string request_set_prompt_cache_key(std::string body, std::string_view key) {
  // Read as the chat handler reads the body, so a repeated key can't keep the
  // request from getting its key.
  auto object = json::parse_or_none(body);
  if (!object || !object->is_object()) return body;
  (*object)["prompt_cache_key"] = std::string(key);
  return json::dump_compact(*object);
}

std::string prompt_cache_key_derive(const std::array<std::uint8_t, 32>& node_seed, const PeerNode& peer,
                                    std::uint64_t now_ms) {
  static constexpr std::string_view kSecretDomain = "tovrin/grove-cache-secret/v1";
  static constexpr std::string_view kSaltDomain = "tovrin/cache-salt/v1";
  std::uint8_t secret[32];
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(kSecretDomain.data()), kSecretDomain.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&sha, &zero, 1);
  crypto_hash_sha256_update(&sha, node_seed.data(), node_seed.size());
  crypto_hash_sha256_final(&sha, secret);
  const std::uint64_t day = now_ms / 86400000;
  unsigned char day_le[8];
  for (int i = 0; i < 8; ++i) day_le[i] = static_cast<unsigned char>(day >> (8 * i));
  std::uint8_t day_key[32];
  crypto_auth_hmacsha256_state mac;
  crypto_auth_hmacsha256_init(&mac, secret, sizeof secret);
  crypto_auth_hmacsha256_update(&mac, reinterpret_cast<const unsigned char*>(kSaltDomain.data()), kSaltDomain.size());
  crypto_auth_hmacsha256_update(&mac, &zero, 1);
  crypto_auth_hmacsha256_update(&mac, day_le, sizeof day_le);
  crypto_auth_hmacsha256_final(&mac, day_key);
  std::uint8_t peer_key[32];
  crypto_auth_hmacsha256_init(&mac, day_key, sizeof day_key);
  crypto_auth_hmacsha256_update(&mac, peer.data(), peer.size());
  crypto_auth_hmacsha256_final(&mac, peer_key);
  sodium_memzero(secret, sizeof secret);
  sodium_memzero(day_key, sizeof day_key);
  return groups::rings_hex_encode(std::span<const std::uint8_t>(peer_key, 16));
}

bool ensure_include_usage(Json& object) {
  const bool stream = object.is_object() && object.contains("stream") && object["stream"].is_boolean() &&
                      object["stream"].get<bool>();
  bool wants = !stream;
  static const Json::json_pointer kInclude("/stream_options/include_usage");
  if (object.contains(kInclude) && object.at(kInclude).is_boolean()) wants = wants || object.at(kInclude).get<bool>();
  if (!wants) {
    if (!object["stream_options"].is_object()) object["stream_options"] = Json::object();
    object["stream_options"]["include_usage"] = true;
  }
  return wants;
}

http::ServerResponse host_error_response(int status, std::string_view message, std::optional<std::string_view> code) {
  Json inner = Json::object();
  inner["message"] = message;
  inner["type"] = "tovrin_host";
  if (code) inner["code"] = *code;
  Json body = Json::object();
  body["error"] = std::move(inner);
  return http::text_response(status, json::dump_compact(body), "application/json");
}

std::string_view paused_message(PeerClass cls) {
  return cls == 1 ? "the host paused: it's on battery" : "the host paused: its owner needs the computer";
}

std::string engine_error_event(std::string_view message, std::optional<int> status) {
  Json inner = Json::object();
  inner["code"] = "engine_error";
  inner["message"] = message;
  inner["status"] = status ? Json(*status) : Json(nullptr);
  inner["type"] = "tovrin_host";
  Json body = Json::object();
  body["error"] = std::move(inner);
  return "data: " + json::dump_compact(body) + "\n\n";
}

Json paused_error_body(PeerClass cls) {
  Json inner = Json::object();
  inner["code"] = "host_paused";
  inner["message"] = paused_message(cls);
  inner["type"] = "tovrin_host";
  Json body = Json::object();
  body["error"] = std::move(inner);
  return body;
}

http::ServerResponse paused_response(PeerClass cls) {
  return http::text_response(503, json::dump_compact(paused_error_body(cls)), "application/json");
}

std::string paused_event(PeerClass cls) { return "data: " + json::dump_compact(paused_error_body(cls)) + "\n\n"; }

std::string token_ids_text(const std::vector<std::uint32_t>& ids) {
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (std::uint32_t id : ids)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  return base64_encode(bytes, Base64::UrlSafeUnpadded);
}

std::string models_set_window_family(std::string body, std::optional<std::uint32_t> window,
                                     const std::optional<std::string>& family) {
  if (!window && !family) return body;
  return amend_models(std::move(body), [&](Json& m) {
    if (window) m["context_length"] = *window;
    if (family) m["family"] = *family;
  });
}

std::string models_set_vision(std::string body, std::optional<bool> vision) {
  if (!vision) return body;
  return amend_models(std::move(body), [&](Json& m) { m["vision"] = *vision; });
}

}  // namespace tovrin::app::hosting
