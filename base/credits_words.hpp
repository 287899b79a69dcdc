// An amount of credits in words, as every command and screen writes it.
#pragma once

#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace tovrin {

/// "1 credit" for exactly 1,000,000 millionths, else "{} credits" with the
/// amount written by `format_micro_amount` (2,500,000 gives "2.5 credits").
/// Pure.
inline std::string credits_words(std::uint64_t micros) {
  if (micros == 1'000'000) return "1 credit";
  return format_micro_amount(micros) + " credits";
}

}  // namespace tovrin
