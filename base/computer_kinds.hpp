// A computer's kind word ("birch", "pine", "oak") in the words every screen and
// line of the program uses for it.
#pragma once

#include <string_view>

namespace tovrin {

/// "birch" "a Mac", "pine" "an NVIDIA computer", "oak" "another computer",
/// any other word "a computer". Pure.
inline std::string_view computer_kind_words(std::string_view kind) {
  if (kind == "birch") return "a Mac";
  if (kind == "pine") return "an NVIDIA computer";
  if (kind == "oak") return "another computer";
  return "a computer";
}

}  // namespace tovrin
