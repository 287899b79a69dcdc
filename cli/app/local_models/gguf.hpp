// GGUF model files: the magic test, a bounded reader of the header and the
// key/value metadata, the vision projector test and pairing a model with the
// vision file beside it. Reads only; every call blocks on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrin::app::local_models {

/// Buffer size of the metadata reader.
inline constexpr std::size_t kGgufBufferBytes = std::size_t{1} << 20;
/// At most this many key/value pairs are read, whatever the header says.
inline constexpr std::uint64_t kGgufMaxPairs = std::uint64_t{1} << 20;
/// Strings longer than this are skipped and read as empty.
inline constexpr std::uint64_t kGgufMaxString = 65536;
/// Integer arrays longer than this are skipped.
inline constexpr std::uint64_t kGgufMaxIntegerList = 4096;

/// GGUF value types as stored.
enum class GgufType : std::uint32_t {
  Uint8 = 0, Int8 = 1, Uint16 = 2, Int16 = 3, Uint32 = 4, Int32 = 5, Float32 = 6,
  Bool = 7, String = 8, Array = 9, Uint64 = 10, Int64 = 11, Float64 = 12,
};

/// What one metadata value became. Integers of every width (and booleans) are
/// widened with zeros, so a negative signed value is a large unsigned number.
struct GgufValue {
  enum class Kind { Integer, Text, IntegerList, Skipped };
  Kind kind = Kind::Skipped;
  std::uint64_t integer = 0;          // Integer
  std::string text;                   // Text (invalid UTF-8 replaced)
  std::vector<std::uint64_t> list;    // IntegerList (at most 4,096 numbers)
};

/// One key/value pair of the metadata.
struct GgufPair {
  std::string key;
  GgufValue value;
};

/// An open metadata reader, positioned on the next key/value pair. Owns the
/// file (closed when destroyed) and one 1 MiB buffer. Move-only; one thread.
class GgufReader {
 public:
  GgufReader(GgufReader&&) noexcept;
  GgufReader& operator=(GgufReader&&) noexcept;
  GgufReader(const GgufReader&) = delete;
  GgufReader& operator=(const GgufReader&) = delete;
  ~GgufReader();

  /// The pairs to read: the header's count, at most kGgufMaxPairs.
  std::uint64_t pair_count = 0;
  /// The file's size from the open file's metadata.
  std::uint64_t file_bytes = 0;

  /// `n` bytes into `out` (which must hold them); false when the file ends first.
  bool read_exact(void* out, std::size_t n);
  /// Consumes `n` bytes; false when the file ends first or a read fails. Never
  /// reads more than the buffer's worth: a long skip moves the file position.
  bool skip(std::uint64_t n);
  /// Whether the file holds `n` more bytes after the read position. A file
  /// can grow after it was opened, so a count past the size last seen asks the
  /// file for its size again.
  bool holds(std::uint64_t n);

 private:
  friend std::optional<GgufReader> gguf_open(const std::filesystem::path& path);
  explicit GgufReader(int fd);
  bool fill();

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;       // next unread byte in the buffer
  std::size_t end_ = 0;         // end of the buffered bytes
  std::uint64_t file_pos_ = 0;  // file offset of buffer_[end_]
  std::uint64_t seen_bytes_ = 0;  // the file's size when last asked
};

/// Whether the file opens and begins with the bytes "GGUF". Never fails.
bool is_gguf_file(const std::filesystem::path& path);

/// Opens the file and reads the header: magic "GGUF", version 2 or 3, the
/// tensor count (dropped) and the key/value count. Nothing on any failure.
std::optional<GgufReader> gguf_open(const std::filesystem::path& path);

std::optional<std::uint32_t> gguf_read_u32(GgufReader& reader);
std::optional<std::uint64_t> gguf_read_u64(GgufReader& reader);
/// A GGUF string: a 64-bit length and that many bytes. Longer than 65,536
/// bytes: skipped, and read as "". Nothing when the file ends first.
std::optional<std::string> gguf_read_string(GgufReader& reader);
/// Consumes `count` bytes; false when the file ends first.
bool gguf_skip_bytes(GgufReader& reader, std::uint64_t count);
/// One value of `type`. Nothing for an unknown type, a nested array, an array
/// whose byte size passes 64 bits, or the end of the file. Never allocates
/// more than the bytes read.
std::optional<GgufValue> gguf_read_value(GgufReader& reader, std::uint32_t type);
/// Key, type and value of the next pair; nothing when any of them fails (the
/// walk ends there).
std::optional<GgufPair> gguf_read_pair(GgufReader& reader);

/// Whether the file is a vision projector: among its first 64 pairs
/// "general.architecture" is the text "clip" and "clip.has_vision_encoder" is
/// absent or a non-zero integer. Never fails.
bool gguf_is_vision_projector(const std::filesystem::path& path);

/// The vision (mmproj) file that lies beside a model file, as listed in its
/// folder (a Hugging Face cache blob is looked up in the snapshot that names
/// it); nothing when there is none or the choice is not clear.
std::optional<std::filesystem::path> find_vision_file(const std::filesystem::path& model);

/// The vision file for hosting: its canonical path, and the file name of the
/// path as named or found (a link's own name).
struct VisionFile {
  std::filesystem::path path;
  std::string name;
};

/// The vision file the person named, checked, or else the one found beside the
/// model. Errors only for a named file: "the vision file {} isn't there" (the
/// system's reason as its cause) and "{} isn't a model's vision file: ...".
Result<std::optional<VisionFile>> vision_file_check(const std::filesystem::path& model,
                                                    const std::optional<std::filesystem::path>& named);

}  // namespace tovrin::app::local_models
