// The words a computer's device label is made of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app {

/// Each run of ASCII letters and digits, lower-cased, in order; everything else
/// (blanks, punctuation, every byte outside ASCII) separates them. Pure.
std::vector<std::string> device_label_words(std::string_view text);

}  // namespace tovrin::app
