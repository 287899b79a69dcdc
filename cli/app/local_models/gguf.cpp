// The GGUF metadata reader: bounded by the file's own bytes, never by a count
// the file declares, plus the projector test and the vision-file pairing.
#include "cli/app/local_models/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/local_models/paths.hpp"

namespace tovrin::app::local_models {
namespace fs = std::filesystem;

namespace {

// Opens for reading without waiting on a named pipe that has no writer.
int open_for_reading(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The stored width of an integer, boolean or float type; 0 for the others.
std::uint64_t scalar_width(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

bool is_integer_type(std::uint32_t type) {
  return scalar_width(type) != 0 && type != 6 && type != 12;
}

std::optional<std::uint64_t> read_le(GgufReader& reader, std::uint64_t width) {
  std::array<unsigned char, 8> bytes{};
  if (!reader.read_exact(bytes.data(), static_cast<std::size_t>(width))) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint64_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

std::optional<GgufValue> read_array(GgufReader& reader) {
  auto element = gguf_read_u32(reader);
  if (!element) return std::nullopt;
  auto count = gguf_read_u64(reader);
  if (!count) return std::nullopt;
  GgufValue out;
  const std::uint64_t width = scalar_width(*element);
  if (*element == 8) {
    // Strings are skipped one by one; each costs at least its 8-byte length,
    // so the walk ends with the file however large the count.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto length = gguf_read_u64(reader);
      if (!length || !gguf_skip_bytes(reader, *length)) return std::nullopt;
    }
    return out;
  }
  if (width == 0) return std::nullopt;  // nested arrays and unknown types
  if (is_integer_type(*element) && *count <= kGgufMaxIntegerList) {
    out.kind = GgufValue::Kind::IntegerList;
    // Grown as elements arrive, so a short file never costs the declared size.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto value = read_le(reader, width);
      if (!value) return std::nullopt;
      out.list.push_back(*value);
    }
    return out;
  }
  if (*count > UINT64_MAX / width) return std::nullopt;
  if (!gguf_skip_bytes(reader, *count * width)) return std::nullopt;
  return out;
}

// The name with its quantization tokens dropped from the end, lowered:
// Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf gives qwen2.5-vl-7b-instruct.
std::string vision_base_name(const std::string& file_name) {
  std::string name = file_name;
  if (name.size() >= 5 && name.ends_with(".gguf")) name.resize(name.size() - 5);
  name = ascii_lower(std::move(name));
  struct Token { std::size_t begin, end; };
  std::vector<Token> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '-' || name[i] == '.') {
      tokens.push_back({start, i});
      start = i + 1;
    }
  }
  std::size_t kept = tokens.size();
  while (kept > 1) {
    const Token& t = tokens[kept - 1];
    std::string_view token(name.data() + t.begin, t.end - t.begin);
    const bool exactly_ud = token == "ud";
    while (token.starts_with("ud")) token.remove_prefix(2);
    const bool quant = (token.size() >= 2 && token[0] == 'q' && token[1] >= '0' && token[1] <= '9') ||
                       token.starts_with("iq") || token == "f16" || token == "f32" || token == "bf16" ||
                       token == "mxfp4";
    if (!quant && !exactly_ud) break;
    --kept;
  }
  return name.substr(0, tokens[kept - 1].end);
}

// Where a model's vision file is looked for: for a cache blob, the revision
// folder (revisions and their entries in path order) whose entry is that blob,
// under the entry's name; else the model's own folder and name.
std::pair<fs::path, std::string> vision_search_place(const fs::path& model) {
  const fs::path folder = model.parent_path();
  if (folder.filename() == "blobs" && folder.has_parent_path()) {
    std::error_code ec;
    const fs::path target = fs::canonical(model, ec);
    if (!ec)
      for (const fs::path& revision : sorted_folder_entries(folder.parent_path() / "snapshots"))
        for (const fs::path& entry : sorted_folder_entries(revision)) {
          std::error_code entry_ec;
          const fs::path canonical = fs::canonical(entry, entry_ec);
          if (!entry_ec && canonical == target) return {revision, lossy_path_text(entry.filename())};
        }
  }
  return {folder, lossy_path_text(model.filename())};
}

std::string strip_all(std::string text, std::string_view word) {
  for (std::size_t at; (at = text.find(word)) != std::string::npos;) text.erase(at, word.size());
  return text;
}

}  // namespace

// ---- reader ----

GgufReader::GgufReader(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kGgufBufferBytes)) {}

GgufReader::GgufReader(GgufReader&& other) noexcept
    : pair_count(other.pair_count), file_bytes(other.file_bytes), fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)), begin_(other.begin_), end_(other.end_), file_pos_(other.file_pos_),
      seen_bytes_(other.seen_bytes_) {}

GgufReader& GgufReader::operator=(GgufReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pair_count = other.pair_count;
    file_bytes = other.file_bytes;
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    file_pos_ = other.file_pos_;
    seen_bytes_ = other.seen_bytes_;
  }
  return *this;
}

GgufReader::~GgufReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool GgufReader::fill() {
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.get(), kGgufBufferBytes);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  begin_ = 0;
  end_ = static_cast<std::size_t>(got);
  file_pos_ += static_cast<std::uint64_t>(got);
  return true;
}

bool GgufReader::read_exact(void* out, std::size_t n) {
  auto* to = static_cast<char*>(out);
  while (n > 0) {
    if (begin_ == end_ && !fill()) return false;
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(to, buffer_.get() + begin_, take);
    begin_ += take;
    to += take;
    n -= take;
  }
  return true;
}

bool GgufReader::holds(std::uint64_t n) {
  const std::uint64_t at = file_pos_ - (end_ - begin_);
  const auto fits = [&] { return at <= seen_bytes_ && n <= seen_bytes_ - at; };
  if (fits()) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  seen_bytes_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fits();
}

bool GgufReader::skip(std::uint64_t n) {
  const std::size_t buffered = end_ - begin_;
  if (n <= buffered) {
    begin_ += static_cast<std::size_t>(n);
    return true;
  }
  // The file's own end bounds every skip: a declared length past it fails at
  // once instead of reading to the end.
  if (!holds(n)) return false;
  n -= buffered;
  begin_ = end_;
  const std::uint64_t target = file_pos_ + n;
  if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return false;
  file_pos_ = target;
  return true;
}

// ---- header and values ----

bool is_gguf_file(const fs::path& path) {
  const int fd = open_for_reading(path);
  if (fd < 0) return false;
  char magic[4];
  std::size_t have = 0;
  while (have < sizeof magic) {
    const ssize_t got = ::read(fd, magic + have, sizeof magic - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return have == sizeof magic && std::memcmp(magic, "GGUF", 4) == 0;
}

std::optional<GgufReader> gguf_open(const fs::path& path) {
  const int fd = open_for_reading(path);
  if (fd < 0) return std::nullopt;
  GgufReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  reader.file_bytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  reader.seen_bytes_ = reader.file_bytes;
  char magic[4];
  if (!reader.read_exact(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
  auto version = gguf_read_u32(reader);
  if (!version || (*version != 2 && *version != 3)) return std::nullopt;
  if (!gguf_read_u64(reader)) return std::nullopt;  // tensor count, not used
  auto pairs = gguf_read_u64(reader);
  if (!pairs) return std::nullopt;
  reader.pair_count = std::min(*pairs, kGgufMaxPairs);
  return reader;
}

std::optional<std::uint32_t> gguf_read_u32(GgufReader& reader) {
  auto v = read_le(reader, 4);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> gguf_read_u64(GgufReader& reader) { return read_le(reader, 8); }

bool gguf_skip_bytes(GgufReader& reader, std::uint64_t count) { return reader.skip(count); }

std::optional<std::string> gguf_read_string(GgufReader& reader) {
  auto length = gguf_read_u64(reader);
  if (!length) return std::nullopt;
  if (*length > kGgufMaxString) {
    if (!gguf_skip_bytes(reader, *length)) return std::nullopt;
    return std::string();
  }
  // Nothing is allocated for bytes the file does not hold.
  if (!reader.holds(*length)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*length), '\0');
  if (!reader.read_exact(bytes.data(), bytes.size())) return std::nullopt;
  // Keys and most values are ASCII, which needs no repair.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return bytes;
  return to_valid_utf8(bytes);
}

std::optional<GgufValue> gguf_read_value(GgufReader& reader, std::uint32_t type) {
  if (type == 8) {
    auto text = gguf_read_string(reader);
    if (!text) return std::nullopt;
    GgufValue out;
    out.kind = GgufValue::Kind::Text;
    out.text = std::move(*text);
    return out;
  }
  if (type == 9) return read_array(reader);
  const std::uint64_t width = scalar_width(type);
  if (width == 0) return std::nullopt;
  if (!is_integer_type(type)) {
    if (!gguf_skip_bytes(reader, width)) return std::nullopt;
    return GgufValue{};
  }
  auto value = read_le(reader, width);
  if (!value) return std::nullopt;
  GgufValue out;
  out.kind = GgufValue::Kind::Integer;
  out.integer = *value;
  return out;
}

std::optional<GgufPair> gguf_read_pair(GgufReader& reader) {
  auto key = gguf_read_string(reader);
  if (!key) return std::nullopt;
  auto type = gguf_read_u32(reader);
  if (!type) return std::nullopt;
  auto value = gguf_read_value(reader, *type);
  if (!value) return std::nullopt;
  return GgufPair{std::move(*key), std::move(*value)};
}

// ---- vision files ----

bool gguf_is_vision_projector(const fs::path& path) {
  auto reader = gguf_open(path);
  if (!reader) return false;
  bool clip = false;
  bool has_encoder = true;
  const std::uint64_t pairs = std::min<std::uint64_t>(reader->pair_count, 64);
  for (std::uint64_t i = 0; i < pairs; ++i) {
    auto pair = gguf_read_pair(*reader);
    if (!pair) break;
    if (pair->key == "general.architecture" && pair->value.kind == GgufValue::Kind::Text)
      clip = pair->value.text == "clip";
    else if (pair->key == "clip.has_vision_encoder" && pair->value.kind == GgufValue::Kind::Integer)
      has_encoder = pair->value.integer != 0;
  }
  return clip && has_encoder;
}

std::optional<fs::path> find_vision_file(const fs::path& model) {
  const auto [folder, model_name] = vision_search_place(model);
  const std::string base = vision_base_name(model_name);
  const std::string model_lower = ascii_lower(model_name);

  struct Candidate {
    fs::path path;
    std::string stem;  // lowered
  };
  std::vector<Candidate> candidates;  // in path order, as listed
  for (const auto& entry : sorted_folder_entries(folder)) {
    const std::string name = ascii_lower(lossy_path_text(entry.filename()));
    if (!name.ends_with(".gguf") || name.find("mmproj") == std::string::npos || name == model_lower) continue;
    if (!gguf_is_vision_projector(entry)) continue;
    candidates.push_back({entry, name.substr(0, name.size() - 5)});
  }

  std::vector<Candidate> matches;
  if (!base.empty())
    for (const auto& c : candidates)
      if (strip_all(c.stem, "mmproj").find(base) != std::string::npos) matches.push_back(c);
  if (!matches.empty()) candidates = std::move(matches);

  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front().path;

  // Several: the same file in different precisions, best precision first.
  static constexpr std::array<std::string_view, 3> kPrecisions{"bf16", "f16", "f32"};
  std::optional<std::string> common;
  std::size_t best_rank = kPrecisions.size();
  const Candidate* best = nullptr;
  for (const auto& c : candidates) {
    std::size_t rank = 0;
    std::size_t at = std::string::npos;
    for (; rank < kPrecisions.size(); ++rank)
      if ((at = c.stem.find(kPrecisions[rank])) != std::string::npos) break;
    if (rank == kPrecisions.size()) return std::nullopt;
    std::string rest = c.stem;
    rest.erase(at, kPrecisions[rank].size());
    if (common && *common != rest) return std::nullopt;
    common = std::move(rest);
    if (rank < best_rank) {
      best_rank = rank;
      best = &c;
    }
  }
  return best->path;
}

Result<std::optional<VisionFile>> vision_file_check(const fs::path& model, const std::optional<fs::path>& named) {
  if (named) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*named, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("the vision file {} isn't there", named->string())));
    if (!gguf_is_vision_projector(canonical))
      return fail(fmt::format(
          "{} isn't a model's vision file: --vision takes an mmproj GGUF file, as the model's own repository gives one",
          named->string()));
    return std::optional<VisionFile>(VisionFile{std::move(canonical), lossy_path_text(named->filename())});
  }
  auto found = find_vision_file(model);
  if (!found) return std::optional<VisionFile>();
  std::error_code ec;
  fs::path canonical = fs::canonical(*found, ec);
  if (ec) return std::optional<VisionFile>();
  return std::optional<VisionFile>(VisionFile{std::move(canonical), lossy_path_text(found->filename())});
}

}  // namespace tovrin::app::local_models
