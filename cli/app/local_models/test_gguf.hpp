// A small GGUF writer for tests: header, key/value pairs of every kind, and
// raw bytes for damaged files. Header-only, used by the tests of this folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app::local_models::test {

class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

  /// Declares a key/value count other than the pairs written.
  GgufWriter& declare_pairs(std::uint64_t count) {
    declared_ = count;
    return *this;
  }
  GgufWriter& u8(std::string_view key, std::uint8_t v) { return scalar(key, 0, v, 1); }
  GgufWriter& boolean(std::string_view key, bool v) { return scalar(key, 7, v ? 1 : 0, 1); }
  GgufWriter& u32(std::string_view key, std::uint32_t v) { return scalar(key, 4, v, 4); }
  GgufWriter& i32(std::string_view key, std::int32_t v) { return scalar(key, 5, static_cast<std::uint32_t>(v), 4); }
  GgufWriter& u64(std::string_view key, std::uint64_t v) { return scalar(key, 10, v, 8); }
  GgufWriter& f32(std::string_view key, float) { return scalar(key, 6, 0x3f800000, 4); }
  GgufWriter& f64(std::string_view key) { return scalar(key, 12, 0, 8); }
  GgufWriter& str(std::string_view key, std::string_view v) {
    begin(key, 8);
    put_str(v);
    return *this;
  }
  GgufWriter& u32_array(std::string_view key, const std::vector<std::uint32_t>& values) {
    array_header(key, 4, values.size());
    for (auto v : values) put(v, 4);
    return *this;
  }
  GgufWriter& str_array(std::string_view key, const std::vector<std::string>& values) {
    array_header(key, 8, values.size());
    for (const auto& v : values) put_str(v);
    return *this;
  }
  /// A key, the array type, an element type and a count; elements follow with raw().
  GgufWriter& array_header(std::string_view key, std::uint32_t element_type, std::uint64_t count) {
    begin(key, 9);
    put(element_type, 4);
    put(count, 8);
    return *this;
  }
  /// A key and a type with nothing after it: the value comes with raw().
  GgufWriter& key_and_type(std::string_view key, std::uint32_t type) {
    begin(key, type);
    return *this;
  }
  GgufWriter& raw(std::string_view bytes) {
    body_ += bytes;
    return *this;
  }
  GgufWriter& raw_u64(std::uint64_t v) {
    put(v, 8);
    return *this;
  }
  GgufWriter& raw_u32(std::uint32_t v) {
    put(v, 4);
    return *this;
  }

  std::string bytes() const {
    std::string out = "GGUF";
    append(out, version_, 4);
    append(out, 0, 8);
    append(out, declared_.value_or(pairs_), 8);
    return out + body_;
  }

  std::filesystem::path write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes();
    return path;
  }

  /// A model's metadata as sizing reads it, under the architecture `arch`.
  static GgufWriter model(std::string_view arch, std::uint32_t layers, std::uint32_t heads, std::uint32_t kv_heads,
                          std::uint32_t embedding, std::uint32_t context) {
    GgufWriter w;
    const std::string a(arch);
    w.str("general.architecture", arch)
        .u32(a + ".block_count", layers)
        .u32(a + ".attention.head_count", heads)
        .u32(a + ".attention.head_count_kv", kv_heads)
        .u32(a + ".embedding_length", embedding)
        .u32(a + ".context_length", context);
    return w;
  }

  /// A vision projector's metadata.
  static GgufWriter projector() {
    GgufWriter w;
    w.str("general.architecture", "clip").boolean("clip.has_vision_encoder", true);
    return w;
  }

 private:
  static void append(std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void put(std::uint64_t v, int width) { append(body_, v, width); }
  void put_str(std::string_view s) {
    put(s.size(), 8);
    body_ += s;
  }
  void begin(std::string_view key, std::uint32_t type) {
    ++pairs_;
    put_str(key);
    put(type, 4);
  }
  GgufWriter& scalar(std::string_view key, std::uint32_t type, std::uint64_t v, int width) {
    begin(key, type);
    put(v, width);
    return *this;
  }

  std::uint32_t version_;
  std::uint64_t pairs_ = 0;
  std::optional<std::uint64_t> declared_;
  std::string body_;
};

}  // namespace tovrin::app::local_models::test
