// SHA-256 with the x86 SHA extensions (two rounds per instruction, the message
// schedule in four-word groups), chosen once per process by CPUID; libsodium's
// portable code everywhere else.
#include "base/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sodium.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TOVRIN_SHA_INSTRUCTIONS 1
#endif

namespace tovrin {

namespace {

#if defined(TOVRIN_SHA_INSTRUCTIONS)

alignas(16) constexpr std::uint32_t kShaRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The byte and word moves by their builtins: the intrinsics' inline forms need their
// immediates folded, which an unoptimised build of a batch of sources does not always do.
#define TOVRIN_ALIGNR_BYTES(a, b, n) ((__m128i)__builtin_ia32_palignr128((__v2di)(a), (__v2di)(b), (n) * 8))
#define TOVRIN_SHUFFLE_WORDS(a, n) ((__m128i)__builtin_ia32_pshufd((__v4si)(a), (n)))
#define TOVRIN_BLEND_HALVES(a, b, n) ((__m128i)__builtin_ia32_pblendw128((__v8hi)(a), (__v8hi)(b), (n)))

// The instructions keep the state as (A, B, E, F) and (C, D, G, H).
__attribute__((target("sha,sse4.1,ssse3"))) void sha_compress_blocks(std::uint32_t state[8],
                                                                      const unsigned char* data,
                                                                      std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i low = TOVRIN_SHUFFLE_WORDS(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i high = TOVRIN_SHUFFLE_WORDS(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = TOVRIN_ALIGNR_BYTES(low, high, 8);
  __m128i cdgh = TOVRIN_BLEND_HALVES(high, low, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i group[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i words;
      if (g < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
      } else {
        // Words 4g..4g+3 from the groups g-4 (in group[g % 4]) to g-1.
        __m128i sum = _mm_sha256msg1_epu32(group[g % 4], group[(g + 1) % 4]);
        sum = _mm_add_epi32(sum, TOVRIN_ALIGNR_BYTES(group[(g + 3) % 4], group[(g + 2) % 4], 4));
        words = _mm_sha256msg2_epu32(sum, group[(g + 3) % 4]);
      }
      group[g % 4] = words;
      __m128i message = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(kShaRound + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      std::swap(abef, cdgh);  // after two rounds the old (A, B, E, F) are the new (C, D, G, H)
      message = TOVRIN_SHUFFLE_WORDS(message, 0x0E);
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      std::swap(abef, cdgh);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  const __m128i feba = TOVRIN_SHUFFLE_WORDS(abef, 0x1B);
  const __m128i dchg = TOVRIN_SHUFFLE_WORDS(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), TOVRIN_BLEND_HALVES(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), TOVRIN_ALIGNR_BYTES(dchg, feba, 8));
}
#undef TOVRIN_ALIGNR_BYTES
#undef TOVRIN_SHUFFLE_WORDS
#undef TOVRIN_BLEND_HALVES

bool cpu_has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#endif

constexpr std::uint32_t kShaStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void compress_blocks(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
#if defined(TOVRIN_SHA_INSTRUCTIONS)
  sha_compress_blocks(state, data, blocks);
#else
  (void)state, (void)data, (void)blocks;
#endif
}

// The rest (under one block), the 0x80 byte, zeros and the length in bits
// (big-endian) in one or two blocks; then the state as bytes.
Sha256Digest finish_blocks(std::uint32_t state[8], const unsigned char* rest_bytes, std::size_t rest,
                           std::uint64_t total) {
  unsigned char tail[128] = {};
  if (rest != 0) std::memcpy(tail, rest_bytes, rest);
  tail[rest] = 0x80;
  const std::size_t tail_blocks = rest + 1 + 8 <= 64 ? 1 : 2;
  const std::uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress_blocks(state, tail, tail_blocks);
  Sha256Digest out;
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * k));
  return out;
}

Sha256Digest sha256_with_instructions(std::string_view bytes) {
  std::uint32_t state[8];
  std::memcpy(state, kShaStart, sizeof state);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 64;
  compress_blocks(state, data, whole);
  return finish_blocks(state, data + whole * 64, bytes.size() % 64, bytes.size());
}

}  // namespace

bool sha256_has_instructions() {
#if defined(TOVRIN_SHA_INSTRUCTIONS)
  static const bool has = cpu_has_sha_instructions();
  return has;
#else
  return false;
#endif
}

Sha256Digest sha256_portable(std::string_view bytes) {
  Sha256Digest out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

Sha256Digest sha256_of(std::string_view bytes) {
  if (sha256_has_instructions()) return sha256_with_instructions(bytes);
  return sha256_portable(bytes);
}

static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256Stream::Sha256Stream(bool instructions) : instructions_(instructions && sha256_has_instructions()) {
  std::memcpy(state_, kShaStart, sizeof state_);
  if (!instructions_) crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(portable_));
}

void Sha256Stream::update(std::string_view bytes) {
  total_ += bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  if (!instructions_) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(portable_), data, size);
    return;
  }
  if (buffered_size_ > 0) {
    const std::size_t take = std::min(size, 64 - buffered_size_);
    std::memcpy(buffered_ + buffered_size_, data, take);
    buffered_size_ += take;
    data += take;
    size -= take;
    if (buffered_size_ < 64) return;
    compress_blocks(state_, buffered_, 1);
    buffered_size_ = 0;
  }
  compress_blocks(state_, data, size / 64);
  buffered_size_ = size % 64;
  if (buffered_size_ != 0) std::memcpy(buffered_, data + size - buffered_size_, buffered_size_);
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out;
  if (!instructions_) {
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(portable_), out.data());
    return out;
  }
  return finish_blocks(state_, buffered_, buffered_size_, total_);
}

}  // namespace tovrin
