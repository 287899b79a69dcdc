// SipHash-1-3, and strict base64 and hex over libsodium's constant-time codecs.
#include "base/encodings.hpp"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

namespace tovrin {

// ---- SipHash-1-3 ----

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i));
  // The last word holds the remaining bytes and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> data) {
  return siphash13(load_le64(key.data()), load_le64(key.data() + 8), data);
}

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::string_view data) {
  return siphash13(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

void SipHasher13::write(std::span<const std::uint8_t> data) {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  length_ += data.size();
  std::size_t i = 0;
  // Fill the pending word first, then whole words straight from the input.
  while (tail_len_ != 0 && i < data.size()) {
    tail_ |= static_cast<std::uint64_t>(data[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      s.compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= data.size(); i += 8) s.compress(load_le64(data.data() + i));
  for (; i < data.size(); ++i) tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * tail_len_++);
  v_[0] = s.v0;
  v_[1] = s.v1;
  v_[2] = s.v2;
  v_[3] = s.v3;
}

void SipHasher13::write(std::string_view data) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::uint64_t SipHasher13::finish() const {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  s.compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- base64 ----

namespace {

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::Standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StandardUnpadded: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::UrlSafe: return sodium_base64_VARIANT_URLSAFE;
    case Base64::UrlSafeUnpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

bool padded(Base64 v) { return v == Base64::Standard || v == Base64::UrlSafe; }
bool url_safe(Base64 v) { return v == Base64::UrlSafe || v == Base64::UrlSafeUnpadded; }

// The six-bit value of an alphabet character, or -1.
int base64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Checks the text against the variant's rules, so the error can say what is
// wrong; libsodium then decodes what passed.
Status check_base64(std::string_view text, Base64 variant) {
  std::size_t data_len = text.size();
  if (padded(variant)) {
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  }
  for (std::size_t i = 0; i < data_len; ++i) {
    if (base64_value(text[i], url_safe(variant)) < 0) {
      if (text[i] == '=')
        return fail(fmt::format("invalid base64: padding where there should be none, at offset {}", i));
      return fail(fmt::format("invalid base64: the character at offset {} is outside the alphabet", i));
    }
  }
  const std::size_t rest = data_len % 4;
  if (rest == 1) return fail("invalid base64: the length is not that of any byte string");
  if (padded(variant) && text.size() % 4 != 0) return fail("invalid base64: wrong padding");
  // The last character's low bits past the data must be zero: one text per byte string.
  if (rest > 0) {
    const int last = base64_value(text[data_len - 1], url_safe(variant));
    const int unused_mask = rest == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0) return fail("invalid base64: the last character has bits set past the data");
  }
  return {};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the encoded length counts the terminating NUL
  return out;
}

namespace {

// The two characters of every 12 bits, the first in the low byte: three bytes
// become four characters in two look-ups and one store.
struct Base64Pairs {
  std::array<std::uint16_t, 4096> pairs{};
  explicit Base64Pairs(const char* alphabet) {
    for (unsigned v = 0; v < pairs.size(); ++v)
      pairs[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v >> 6]) |
                                            static_cast<unsigned char>(alphabet[v & 63]) << 8);
  }
};

#if defined(__x86_64__)
// Eight groups of three bytes to 32 characters at once, with AVX2: each 128-bit
// half takes twelve bytes, spread one group to a 32-bit word, whose four 6-bit
// values are moved to its four bytes by two multiplies; a value becomes its
// character by adding the offset of its range ('A'.., 'a'.., '0'.., the two
// last). Reads 16 bytes from `in + 12`, so stops while ten groups are left at
// least. Gives the number of groups done; the caller does the rest.
__attribute__((target("avx2"))) std::size_t base64_groups_avx2(const std::uint8_t* in, std::size_t groups,
                                                               char* o, bool url) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const std::int8_t plus = url ? '-' - 62 : '+' - 62, slash = url ? '_' - 63 : '/' - 63;
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, plus, slash, 'A', 0, 0,  //
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, plus, slash, 'A', 0, 0);
  std::size_t done = 0;
  for (; groups - done >= 10; done += 8, in += 24, o += 32) {  // 30 bytes or more left
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i words = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    // Per word of bytes (b, a, c, b): a>>2 and (a&3)<<4|b>>4 by a high multiply,
    // (b&15)<<2|c>>6 and c&63 by a low one, each value in a byte of its own.
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(words, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(words, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first, second);
    // The offset's index: 0 for 26..51, 1..12 for 52..63, 13 for 0..25.
    __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    index = _mm256_or_si256(index, _mm256_and_si256(capital, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return done;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void base64_append_public(std::string& out, std::span<const std::uint8_t> bytes, Base64 variant) {
  const bool url = variant == Base64::UrlSafe || variant == Base64::UrlSafeUnpadded;
  static constexpr const char* kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = url ? kUrl : kStandard;
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  const std::size_t at = out.size();
  const std::size_t size = at + whole * 4 + (rest == 0 ? 0 : padded(variant) ? 4 : rest + 1);
  // Every character is written below: the string grows without being cleared first.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* o = data + at;
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
      i = base64_groups_avx2(in, whole, o, url);
      in += 3 * i;
      o += 4 * i;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      static const Base64Pairs standard_pairs(kStandard), url_pairs(kUrl);
      const std::uint16_t* pairs = (url ? url_pairs : standard_pairs).pairs.data();
      for (; i < whole; ++i, in += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        const std::uint32_t four = pairs[n >> 12] | std::uint32_t(pairs[n & 0xfff]) << 16;
        std::memcpy(o, &four, 4);
      }
    }
    for (; i < whole; ++i, in += 3, o += 4) {
      const std::uint32_t n = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
      o[0] = alphabet[n >> 18];
      o[1] = alphabet[(n >> 12) & 63];
      o[2] = alphabet[(n >> 6) & 63];
      o[3] = alphabet[n & 63];
    }
    if (rest != 0) {
      const std::uint32_t n = (std::uint32_t(in[0]) << 16) | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
      o[0] = alphabet[n >> 18];
      o[1] = alphabet[(n >> 12) & 63];
      if (rest == 2) o[2] = alphabet[(n >> 6) & 63];
      if (padded(variant)) {
        if (rest == 1) o[2] = '=';
        o[3] = '=';
      }
    }
    return size;
  });
}

std::string base64_encode(std::string_view bytes, Base64 variant) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), variant);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant) {
  TOVRIN_TRY_STATUS(check_base64(text, variant));
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_variant(variant)) != 0)
    return fail("invalid base64");
  out.resize(len);
  return out;
}

Result<std::string> base64_decode_string(std::string_view text, Base64 variant) {
  auto bytes = TOVRIN_TRY(base64_decode(text, variant));
  return std::string(bytes.begin(), bytes.end());
}

// ---- hex ----

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return fail(fmt::format("invalid hex: the character at offset {} is not a hexadecimal digit", i));
  }
  if (text.size() % 2 != 0) return fail("invalid hex: an odd number of digits");
  // An empty vector has no buffer, and libsodium's output must not be null.
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) != 0)
    return fail("invalid hex");
  out.resize(len);
  return out;
}

}  // namespace tovrin
