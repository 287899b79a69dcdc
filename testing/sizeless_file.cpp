#include "testing/sizeless_file.hpp"

#include <fstream>
#include <vector>

namespace tovrin::testing {

std::optional<std::filesystem::path> sizeless_file_holding_more_than(std::uint64_t bytes,
                                                                     const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) != 0 || ec)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(1 << 16);
  std::uint64_t held = 0;
  while (held <= bytes && in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    held += static_cast<std::uint64_t>(in.gcount());
  }
  if (held <= bytes) return std::nullopt;
  return file;
}

}  // namespace tovrin::testing
