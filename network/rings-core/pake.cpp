// The pairing key exchange over libsodium's ristretto255, SHA-2 and HMAC, and the
// link's id, BLAKE3 in key-derivation mode.
#include "network/rings-core/pake.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "network/rings-core/tree_hash.hpp"

namespace tovrin::rings {
namespace {

constexpr std::string_view kPakeLabel = "tovrin/pake/v1";

void pake_sodium_ready() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) {
    std::fputs("libsodium could not start\n", stderr);
    std::abort();
  }
}

void sha512_add(crypto_hash_sha512_state& st, std::string_view text) {
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// One of the two blinding elements: "M" for the joiner, "N" for the owner.
Fixed<32> pake_generator(char letter) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  sha512_add(st, kPakeLabel);
  sha512_add(st, "/point/");
  sha512_add(st, std::string_view(&letter, 1));
  unsigned char digest[64];
  crypto_hash_sha512_final(&st, digest);
  Fixed<32> point{};
  crypto_core_ristretto255_from_hash(point.data(), digest);
  return point;
}

char pake_own_letter(PakeRole role) { return role == PakeRole::joiner ? 'M' : 'N'; }
char pake_peer_letter(PakeRole role) { return role == PakeRole::joiner ? 'N' : 'M'; }

void pake_transcript_item(crypto_hash_sha256_state& st, const unsigned char* data, std::size_t size) {
  unsigned char length[8];
  std::uint64_t n = size;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
  crypto_hash_sha256_update(&st, length, sizeof length);
  crypto_hash_sha256_update(&st, data, size);
}

Fixed<32> pake_key_of(std::string_view word, const Fixed<32>& transcript) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (std::string_view part : {kPakeLabel, std::string_view("/key/"), word})
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  crypto_hash_sha256_update(&st, transcript.data(), transcript.size());
  Fixed<32> key{};
  crypto_hash_sha256_final(&st, key.data());
  return key;
}

std::string zero_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    out.append(p);
    first = false;
  }
  return out;
}

}  // namespace

PakeState::~PakeState() {
  sodium_memzero(x.data(), x.size());
  sodium_memzero(w.data(), w.size());
}

PakeState pake_start(PakeRole role, std::string_view password, std::string_view context) {
  pake_sodium_ready();
  PakeState state;
  state.role = role;
  unsigned char wide[64];
  // x: 64 random bytes reduced modulo the group's order (zero has no chance worth a loop, but costs nothing).
  do {
    randombytes_buf(wide, sizeof wide);
    crypto_core_ristretto255_scalar_reduce(state.x.data(), wide);
  } while (sodium_is_zero(state.x.data(), state.x.size()));
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  sha512_add(st, kPakeLabel);
  sha512_add(st, "/password/");
  sha512_add(st, context);
  sha512_add(st, std::string_view("\0", 1));
  sha512_add(st, trim_white_space(password));
  crypto_hash_sha512_final(&st, wide);
  crypto_core_ristretto255_scalar_reduce(state.w.data(), wide);
  sodium_memzero(wide, sizeof wide);

  Fixed<32> xg{};
  crypto_scalarmult_ristretto255_base(xg.data(), state.x.data());
  const Fixed<32> own = pake_generator(pake_own_letter(role));
  Fixed<32> wp{};
  if (crypto_scalarmult_ristretto255(wp.data(), state.w.data(), own.data()) != 0) {
    state.share = xg;  // w is zero: the password adds nothing
  } else {
    crypto_core_ristretto255_add(state.share.data(), xg.data(), wp.data());
  }
  return state;
}

std::optional<PakeKeys> pake_finish(const PakeState& state, const Fixed<32>& peer_share, const Fixed<32>& joiner_id,
                                    const Fixed<32>& owner_id) {
  pake_sodium_ready();
  if (crypto_core_ristretto255_is_valid_point(peer_share.data()) != 1) return std::nullopt;
  const Fixed<32> peer_generator = pake_generator(pake_peer_letter(state.role));
  Fixed<32> unblinded = peer_share;
  Fixed<32> wq{};
  if (crypto_scalarmult_ristretto255(wq.data(), state.w.data(), peer_generator.data()) == 0) {
    if (crypto_core_ristretto255_sub(unblinded.data(), peer_share.data(), wq.data()) != 0) return std::nullopt;
  }
  Fixed<32> shared{};
  if (crypto_scalarmult_ristretto255(shared.data(), state.x.data(), unblinded.data()) != 0) return std::nullopt;

  const Fixed<32>& joiner_share = state.role == PakeRole::joiner ? state.share : peer_share;
  const Fixed<32>& owner_share = state.role == PakeRole::joiner ? peer_share : state.share;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  pake_transcript_item(st, reinterpret_cast<const unsigned char*>(kPakeLabel.data()), kPakeLabel.size());
  for (const Fixed<32>* item : std::initializer_list<const Fixed<32>*>{&joiner_id, &owner_id, &joiner_share,
                                                                     &owner_share, &shared, &state.w})
    pake_transcript_item(st, item->data(), item->size());
  Fixed<32> transcript{};
  crypto_hash_sha256_final(&st, transcript.data());
  sodium_memzero(shared.data(), shared.size());

  PakeKeys keys;
  keys.joiner = pake_key_of("joiner", transcript);
  keys.owner = pake_key_of("owner", transcript);
  keys.seal = pake_key_of("seal", transcript);
  return keys;
}

Fixed<32> hmac_sha256(const Fixed<32>& key, ByteView message) {
  pake_sodium_ready();
  Fixed<32> tag{};
  crypto_auth_hmacsha256(tag.data(), message.data(), message.size(), key.data());
  return tag;
}

bool hmac_sha256_verify(const Fixed<32>& key, ByteView message, ByteView tag) {
  if (tag.size() != 32) return false;
  const Fixed<32> expected = hmac_sha256(key, message);
  return sodium_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

std::string link_confirm_message(std::string_view group) { return zero_joined({"link", group}); }
std::string join_proof_message(std::string_view label, std::string_view addr) {
  return zero_joined({"join", label, addr});
}
std::string roster_proof_message(std::string_view roster_text) { return zero_joined({"roster", roster_text}); }

Fixed<4> link_id(const Fixed<16>& secret) {
  Fixed<4> id{};
  TreeHash::derive_key("tovrin 2026-10 link id").update(ByteView(secret)).finish(id);
  return id;
}

std::string link_context(const Fixed<32>& owner_id, std::uint64_t expires_at_ms) {
  return "link " + hex_encode(ByteView(owner_id)) + " " + std::to_string(expires_at_ms / 60'000);
}

}  // namespace tovrin::rings
