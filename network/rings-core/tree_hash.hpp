// BLAKE3 in its three modes (plain hashing, keyed hashing, key derivation), with
// output of any length, over the official C implementation that the build compiles.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "network/rings-core/borsh.hpp"

namespace tovrin::rings {

/// One BLAKE3 hash in progress: fed with `update`, read with `finish` or `digest`,
/// which may be called any number of times and leave the hash open for more input.
/// The state (which holds the key in keyed mode) is wiped when it is destroyed.
/// Movable, not copyable; one thread at a time.
class TreeHash {
 public:
  static TreeHash plain();
  static TreeHash keyed(const Fixed<32>& key);
  /// Key derivation; `context` names the purpose and is fixed in the program.
  static TreeHash derive_key(std::string_view context);

  TreeHash(TreeHash&&) noexcept;
  TreeHash& operator=(TreeHash&&) noexcept;
  ~TreeHash();

  TreeHash& update(ByteView data);
  TreeHash& update(std::string_view data) { return update(as_bytes(data)); }
  /// Fills `out` with the output's first `out.size()` bytes (a shorter output is a
  /// prefix of a longer one).
  void finish(std::span<std::uint8_t> out) const;
  /// The standard 32-byte output.
  Digest32 digest() const;

 private:
  struct State;
  explicit TreeHash(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovrin::rings
