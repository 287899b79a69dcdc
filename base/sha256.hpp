// SHA-256 of a byte string, with the processor's SHA instructions where it has
// them (about six times libsodium's portable code on large inputs) and
// libsodium's otherwise. The digests are the same either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrin {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// The SHA-256 digest of `bytes`. Pure; safe from any thread.
Sha256Digest sha256_of(std::string_view bytes);

/// Whether `sha256_of` uses the processor's SHA instructions on this computer.
bool sha256_has_instructions();

/// The portable digest (libsodium's), whatever the processor has; for tests.
Sha256Digest sha256_portable(std::string_view bytes);

/// The digest of bytes given piece by piece: the same as `sha256_of` of the
/// pieces joined. One owner at a time.
class Sha256Stream {
 public:
  /// `instructions` false: libsodium's code even where the processor has SHA
  /// instructions (for tests of both).
  explicit Sha256Stream(bool instructions = true);
  void update(std::string_view bytes);
  /// The digest; the stream is spent after it.
  Sha256Digest finish();

 private:
  bool instructions_;
  std::uint32_t state_[8];
  unsigned char buffered_[64];
  std::size_t buffered_size_ = 0;
  std::uint64_t total_ = 0;
  alignas(16) unsigned char portable_[128];  // libsodium's state, when it does the work
};

}  // namespace tovrin
