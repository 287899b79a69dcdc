// The Borsh writer and the bounded reader.
#include "network/rings-core/borsh.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tovrin::rings {

void borsh_write_overflow() {
  std::fputs("borsh serialization into a Vec cannot fail\n", stderr);
  std::abort();
}

void BorshWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void BorshWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void BorshWriter::count(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) borsh_write_overflow();
  u32(static_cast<std::uint32_t>(n));
}

void BorshWriter::bytes(ByteView b) {
  count(b.size());
  raw(b);
}

void BorshWriter::text(std::string_view t) { bytes(as_bytes(t)); }

bool BorshReader::fail(std::string words) {
  if (error_.empty()) error_ = std::move(words);
  return false;
}

bool BorshReader::take(std::uint8_t* dst, std::size_t n) {
  if (!ok()) return false;
  if (remaining() < n) return fail_short();
  for (std::size_t i = 0; i < n; ++i) dst[i] = data_[pos_ + i];
  pos_ += n;
  return true;
}

bool BorshReader::u8(std::uint8_t& v) { return take(&v, 1); }

bool BorshReader::boolean(bool& v) {
  std::uint8_t b = 0;
  if (!u8(b)) return false;
  if (b > 1) return fail("Invalid bool representation: " + std::to_string(b));
  v = b == 1;
  return true;
}

bool BorshReader::u32(std::uint32_t& v) {
  std::uint8_t b[4];
  if (!take(b, 4)) return false;
  v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return true;
}

bool BorshReader::u64(std::uint64_t& v) {
  std::uint8_t b[8];
  if (!take(b, 8)) return false;
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return true;
}

bool BorshReader::bytes(Bytes& out) {
  std::uint32_t n = 0;
  if (!u32(n)) return false;
  // The whole input is in memory, so checking what is left before reserving
  // is the strictest form of "grow only as bytes arrive".
  if (n > remaining()) return fail_short();
  out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
             data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return true;
}

bool BorshReader::text(std::string& out) {
  std::uint32_t n = 0;
  if (!u32(n)) return false;
  if (n > remaining()) return fail_short();
  out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  if (!valid_utf8(out)) return fail("invalid utf-8 sequence");
  return true;
}

bool BorshReader::tag(std::uint8_t& v, std::uint8_t limit) {
  if (!u8(v)) return false;
  if (v >= limit) return fail("Unexpected variant tag: " + std::to_string(v));
  return true;
}

bool BorshReader::option_marker(bool& present) {
  std::uint8_t b = 0;
  if (!u8(b)) return false;
  if (b > 1) return fail("Unexpected variant tag: " + std::to_string(b));
  present = b == 1;
  return true;
}

bool BorshReader::finish() {
  if (!ok()) return false;
  if (remaining() != 0) return fail("Not all bytes read");
  return true;
}

Bytes new_buffer() {
  Bytes b;
  b.reserve(kInitialCapacity);
  return b;
}

Bytes bytes_join(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return false;
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace tovrin::rings
