// Publishing this computer's address to the lookup service and finding others there.
#include "network/net/lookup.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>

#include "base/encodings.hpp"
#include "base/text.hpp"

namespace tovrin::net {

namespace {
constexpr auto kLimit = std::chrono::milliseconds(10'000);
constexpr std::uint64_t kMostBody = 64 * 1024;
}  // namespace

std::string lookup_service_address() {
  const char* env = std::getenv("TOVRIN_ADDRESS_LOOKUP");
  std::string s = env ? env : "";
  if (!s.starts_with("http://") && !s.starts_with("https://")) s = std::string(kBuiltInLookup);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

SignedPublish lookup_publish_body(const SecretKey& key, const EndpointAddress& addr, std::int64_t at_unix_ms) {
  SignedPublish out;
  out.body = "{\"addr\":" + address_text(addr) + ",\"at\":" + std::to_string(at_unix_ms) + "}";
  std::string message = std::string(kLookupPublishContext) + out.body;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, key.data());
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  out.signature = base64_encode(std::span<const std::uint8_t>(sig, sizeof sig), Base64::Standard);
  return out;
}

Task<Status> lookup_publish(http::Client& client, const SecretKey& key, const EndpointAddress& addr) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  SignedPublish signed_body = lookup_publish_body(key, addr, now.count());
  http::Request req;
  req.method = "PUT";
  req.url = lookup_service_address() + "/v1/nodes/" + node_id_hex(addr.id);
  req.headers = {{"content-type", "application/json"}, {"x-tovrin-signature", signed_body.signature}};
  req.body = std::move(signed_body.body);
  req.total_limit = kLimit;
  req.body_limit = kMostBody;
  auto answer = co_await client.fetch(std::move(req));
  if (!answer) co_return fail("publishing this computer's address: " + answer.error().text());
  if (answer->status / 100 != 2)
    co_return fail("publishing this computer's address: the address lookup answered " + std::to_string(answer->status));
  co_return Status{};
}

Task<Result<EndpointAddress>> lookup_find(http::Client& client, const NodeId& id) {
  http::Request req;
  req.url = lookup_service_address() + "/v1/nodes/" + node_id_hex(id);
  req.total_limit = kLimit;
  req.body_limit = kMostBody;
  auto answer = co_await client.fetch(std::move(req));
  if (!answer) co_return fail("looking the computer up: " + answer.error().text());
  if (answer->status == 404) co_return fail(std::string(kLookupKnowsNone));
  if (answer->status != 200)
    co_return fail("looking the computer up: the address lookup answered " + std::to_string(answer->status));
  auto addr = net_endpoint_addr_parse(answer->body);
  // The lookup is only a hint: the handshake still proves the key, but an answer for
  // another computer is no answer.
  if (!addr || addr->id != id) co_return fail("looking the computer up: the address lookup's answer is not an address");
  co_return std::move(*addr);
}

}  // namespace tovrin::net
