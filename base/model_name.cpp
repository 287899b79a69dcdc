// A model's id in the short form screens show it by.
#include "base/model_name.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace tovrin {
namespace {

bool is_size_part(std::string_view part) {
  size_t i = 0;
  while (i < part.size() && ((part[i] >= '0' && part[i] <= '9') || part[i] == '.')) ++i;
  if (i == 0 || i == part.size()) return false;
  for (size_t j = i; j < part.size(); ++j)
    if (part[j] != 'b' && part[j] != 'B') return false;
  return true;
}

}  // namespace

std::string short_model_name(std::string_view id) {
  if (id.find('/') == std::string_view::npos && id.find(':') != std::string_view::npos) return std::string(id);
  std::string_view name = id.substr(id.rfind('/') == std::string_view::npos ? 0 : id.rfind('/') + 1);
  name = name.substr(0, name.find(':'));
  while (name.ends_with("-GGUF")) name.remove_suffix(5);
  while (name.ends_with("-gguf")) name.remove_suffix(5);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!is_size_part(parts[i])) continue;
    if (i == 0) break;
    std::string size(parts[i]);
    for (char& c : size)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return fmt::format("{} {}", fmt::join(parts.begin(), parts.begin() + long(i), "-"), size);
  }
  return std::string(name);
}

}  // namespace tovrin
