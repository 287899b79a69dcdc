// Fuzzes the GGUF metadata reader with forged counts and lengths: the input is
// the file, held in memory and read through its descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "cli/app/local_models/gguf.hpp"
#include "cli/app/local_models/memory.hpp"
#include "fuzz/fuzz.hpp"

namespace {

void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
void put_string(std::string& s, const std::string& text) {
  put64(s, text.size());
  s += text;
}

// A small GGUF header with the pairs `pairs` appends (`count` of them).
std::string gguf(std::uint64_t count, const std::function<void(std::string&)>& pairs) {
  std::string s = "GGUF";
  put32(s, 3);
  put64(s, 0);  // tensors
  put64(s, count);
  pairs(s);
  return s;
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  using app::local_models::GgufType;
  auto u32 = [](std::string& s, const std::string& key, std::uint32_t v) {
    put_string(s, key);
    put32(s, static_cast<std::uint32_t>(GgufType::Uint32));
    put32(s, v);
  };
  return {
      gguf(6,
           [&](std::string& s) {
             put_string(s, "general.architecture");
             put32(s, static_cast<std::uint32_t>(GgufType::String));
             put_string(s, "llama");
             u32(s, "llama.block_count", 32);
             u32(s, "llama.embedding_length", 4096);
             u32(s, "llama.attention.head_count", 32);
             u32(s, "llama.attention.head_count_kv", 8);
             put_string(s, "llama.attention.sliding_window_pattern");
             put32(s, static_cast<std::uint32_t>(GgufType::Array));
             put32(s, static_cast<std::uint32_t>(GgufType::Int32));
             put64(s, 3);
             for (int i = 0; i < 3; ++i) put32(s, static_cast<std::uint32_t>(i));
           }),
      gguf(2,
           [&](std::string& s) {
             put_string(s, "general.architecture");
             put32(s, static_cast<std::uint32_t>(GgufType::String));
             put_string(s, "clip");
             put_string(s, "clip.has_vision_encoder");
             put32(s, static_cast<std::uint32_t>(GgufType::Bool));
             s.push_back('\1');
           }),
      gguf(1,
           [&](std::string& s) {
             put_string(s, "tokenizer.ggml.tokens");
             put32(s, static_cast<std::uint32_t>(GgufType::Array));
             put32(s, static_cast<std::uint32_t>(GgufType::String));
             put64(s, 2);
             put_string(s, "a");
             put_string(s, "b");
           }),
  };
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::app::local_models;
  static const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (auto reader = gguf_open(path)) {
    for (std::uint64_t i = 0; i < reader->pair_count; ++i) {
      if (!gguf_read_pair(*reader)) break;
    }
  }
  (void)gguf_model_shape(path);
  (void)gguf_is_vision_projector(path);
  return 0;
}
