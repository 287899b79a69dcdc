// BLAKE3 over the C library: the hasher lives on the heap so that the library's
// header stays out of ours.
#include "network/rings-core/tree_hash.hpp"

#include <blake3.h>
#include <sodium.h>

namespace tovrin::rings {

struct TreeHash::State {
  blake3_hasher hasher;
  ~State() { sodium_memzero(&hasher, sizeof hasher); }
};

TreeHash::TreeHash(std::unique_ptr<State> state) : state_(std::move(state)) {}
TreeHash::TreeHash(TreeHash&&) noexcept = default;
TreeHash& TreeHash::operator=(TreeHash&&) noexcept = default;
TreeHash::~TreeHash() = default;

TreeHash TreeHash::plain() {
  auto state = std::make_unique<State>();
  blake3_hasher_init(&state->hasher);
  return TreeHash(std::move(state));
}

TreeHash TreeHash::keyed(const Fixed<32>& key) {
  static_assert(BLAKE3_KEY_LEN == 32);
  auto state = std::make_unique<State>();
  blake3_hasher_init_keyed(&state->hasher, key.data());
  return TreeHash(std::move(state));
}

TreeHash TreeHash::derive_key(std::string_view context) {
  auto state = std::make_unique<State>();
  blake3_hasher_init_derive_key_raw(&state->hasher, context.data(), context.size());
  return TreeHash(std::move(state));
}

TreeHash& TreeHash::update(ByteView data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
  return *this;
}

void TreeHash::finish(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
}

Digest32 TreeHash::digest() const {
  Digest32 out{};
  finish(out);
  return out;
}

}  // namespace tovrin::rings
