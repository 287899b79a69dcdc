// Byte encodings: SipHash-1-3, strict base64 in both alphabets, and hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrin {

/// SipHash-1-3 (one compression round, three finalization rounds) with a
/// 128-bit key, 64-bit output. The key's 16 bytes are read as two
/// little-endian words, as in the reference implementation. A keyed hash for
/// tables and sketches, not a MAC. Pure; any thread.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> data);
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::string_view data);
/// The same with the key given as its two words (k0 from bytes 0–7, k1 from 8–15).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

/// A running SipHash-1-3: bytes are fed piece by piece and `finish` gives the
/// hash of everything fed so far without ending the feeding, so the hash of
/// every prefix of a long text costs one pass over it. Equals `siphash13` of
/// the concatenated pieces.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);
  void write(std::span<const std::uint8_t> data);
  void write(std::string_view data);
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

/// The base64 alphabets and padding forms (RFC 4648 sections 4 and 5).
enum class Base64 {
  Standard,          // + and /, padded with =
  StandardUnpadded,  // + and /, no =
  UrlSafe,           // - and _, padded with =
  UrlSafeUnpadded,   // - and _, no =
};

/// Encodes bytes in the chosen form. Never fails.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant);
std::string base64_encode(std::string_view bytes, Base64 variant);
/// The same text, appended to `out`, by a table: several times faster, but its
/// time depends on the bytes, so only for bytes that are no secret (sealed
/// text, hashes), never for keys.
void base64_append_public(std::string& out, std::span<const std::uint8_t> bytes, Base64 variant);

/// Decodes strictly: every character must be in the variant's alphabet (no
/// white space, no characters of the other alphabet), padding must be exactly
/// what the padded forms need and absent from the unpadded ones, and the unused
/// bits of the last character must be zero, so each byte string has exactly
/// one accepted text.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant);
/// The same, the bytes returned in a std::string.
Result<std::string> base64_decode_string(std::string_view text, Base64 variant);

/// Lower-case hex of the bytes. Never fails.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

/// Decodes hex digits of either case; an odd count or any other character is
/// refused.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

/// Decodes exactly N bytes (2N hex digits), as for keys and ids of fixed size.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> hex_decode_array(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != N) return fail("expected " + std::to_string(2 * N) + " hexadecimal digits");
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace tovrin
