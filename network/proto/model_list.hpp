// The list of model files compiled into the program: files a friend's computer
// may be served, by SHA-256, with reference rates; its parsing and checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrin::proto {

struct Rates {
  double read_per_s = 0;
  double write_per_s = 0;
  double cached_ms = 0;
};

struct Vision {
  std::string file;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct ListedFile {
  std::string model;
  std::string file;
  std::string from;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<Rates> rates;
  std::optional<std::string> rates_of;
  std::optional<Vision> vision;
  std::optional<std::string> measured;
};

struct ModelList {
  std::uint64_t version = 0;
  std::string reference;
  std::vector<ListedFile> files;

  /// The entry with this SHA-256, or nullptr.
  const ListedFile* find(std::string_view sha256) const;
};

/// The built-in list's text, as compiled in.
std::string_view compiled_model_list_text();
/// The built-in list, parsed once (thread-safe) and shared read-only for the
/// life of the process.
const ModelList& compiled_model_list();
/// Parses and checks a list; the first failure as one error text.
Result<ModelList> model_list_parse(std::string_view text);

}  // namespace tovrin::proto
