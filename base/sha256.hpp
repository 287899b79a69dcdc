// SHA-256 of a byte string, with the processor's SHA instructions where it has
// them (about six times libsodium's portable code on large inputs) and
// libsodium's otherwise. The digests are the same either way.
#pragma once

#include <array>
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

}  // namespace tovrin
