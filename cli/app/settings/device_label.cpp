#include "cli/app/settings/device_label.hpp"

namespace tovrin::app {

std::vector<std::string> device_label_words(std::string_view text) {
  std::vector<std::string> words;
  bool in_word = false;
  for (char c : text) {
    const bool lower = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      in_word = false;
      continue;
    }
    if (!in_word) words.emplace_back();
    in_word = true;
    words.back() += upper ? char(c - 'A' + 'a') : c;
  }
  return words;
}

}  // namespace tovrin::app
