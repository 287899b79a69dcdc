// The Borsh encoding of signed records: a writer into one growable buffer and a
// bounded reader that never reserves memory for a count it has not seen bytes for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::rings {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using Fixed = std::array<std::uint8_t, N>;
using Id16 = Fixed<16>;
using Key32 = Fixed<32>;
using Digest32 = Fixed<32>;
using Sig64 = Fixed<64>;

/// Encoders start with room for this many bytes, so a record is usually one allocation.
inline constexpr std::size_t kInitialCapacity = 1024;
/// Readers reserve memory for at most this many bytes of list elements before they arrive.
inline constexpr std::size_t kListReserveBytes = 4096;

/// Stops the program: an encoder was handed a text, byte string or list longer
/// than a u32 can count, which no record of this program holds.
[[noreturn]] void borsh_write_overflow();

/// Appends Borsh bytes to a buffer it does not own. Not thread-safe; cheap to make.
class BorshWriter {
 public:
  explicit BorshWriter(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  template <std::size_t N>
  void fixed(const Fixed<N>& a) { raw(ByteView(a)); }
  /// A u32 length then the bytes.
  void bytes(ByteView b);
  void text(std::string_view t);
  /// A u32 count; asserts it fits.
  void count(std::size_t n);
  template <class T, class F>
  void list(const std::vector<T>& items, F write_one) {
    count(items.size());
    for (const auto& item : items) write_one(*this, item);
  }
  template <class T, class F>
  void option(const std::optional<T>& v, F write_one) {
    if (!v) return u8(0);
    u8(1);
    write_one(*this, *v);
  }

 private:
  Bytes& out_;
};

/// Reads Borsh fields from the front of a byte view it does not own. The first
/// failure sticks: later reads return false and `error()` keeps the first words
/// ("Unexpected length of input", "Unexpected variant tag: 2", ...).
class BorshReader {
 public:
  explicit BorshReader(ByteView data) : data_(data) {}

  bool u8(std::uint8_t& v);
  bool boolean(bool& v);
  bool u32(std::uint32_t& v);
  bool u64(std::uint64_t& v);
  template <std::size_t N>
  bool fixed(Fixed<N>& a) { return take(a.data(), N); }
  /// A u32 length, then that many bytes (refused before any allocation when
  /// fewer bytes remain).
  bool bytes(Bytes& out);
  /// As bytes, and the result must be UTF-8.
  bool text(std::string& out);
  /// A tag byte that must be below `limit` ("Unexpected variant tag: {}").
  bool tag(std::uint8_t& v, std::uint8_t limit);
  /// An optional marker byte 0 or 1.
  bool option_marker(bool& present);

  /// A u32 count, then elements read by `read_one(reader, element)`. Refuses a
  /// count whose minimum encoded size (`min_size` bytes an element) exceeds the
  /// bytes left, and reserves ahead at most kListReserveBytes of memory: as many
  /// elements as fit in it at their in-memory size (256 ids, 170 settle legs,
  /// 85 postings), growing as further elements arrive.
  template <class T, class F>
  bool list(std::vector<T>& out, std::size_t min_size, F read_one) {
    std::uint32_t n = 0;
    if (!u32(n)) return false;
    if (min_size > 0 && static_cast<std::uint64_t>(n) * min_size > remaining()) return fail_short();
    out.clear();
    out.reserve(std::min<std::size_t>(n, kListReserveBytes / sizeof(T)));
    for (std::uint32_t i = 0; i < n; ++i) {
      T item{};
      if (!read_one(*this, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  template <class T, class F>
  bool option(std::optional<T>& out, F read_one) {
    bool present = false;
    if (!option_marker(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    T v{};
    if (!read_one(*this, v)) return false;
    out = std::move(v);
    return true;
  }

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool ok() const { return error_.empty(); }
  /// Whether every byte was used (sets "Not all bytes read" otherwise).
  bool finish();
  const std::string& error() const { return error_; }
  bool fail(std::string words);

 private:
  bool take(std::uint8_t* dst, std::size_t n);
  bool fail_short() { return fail("Unexpected length of input"); }

  ByteView data_;
  std::size_t pos_ = 0;
  std::string error_;
};

/// A fresh buffer with the encoders' starting room.
Bytes new_buffer();
/// The bytes of `parts` one after another.
Bytes bytes_join(std::initializer_list<ByteView> parts);
/// A view of a text's bytes.
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
/// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

}  // namespace tovrin::rings
