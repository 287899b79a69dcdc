// An amount of credits in words, as every command and screen writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace tovrin {

/// "1 credit" for exactly 1,000,000 millionths, else "{} credits" with the
/// amount written by `format_micro_amount` (2,500,000 gives "2.5 credits").
/// Pure.
inline std::string credits_words(std::uint64_t micros) {
  if (micros == 1'000'000) return "1 credit";
  return format_micro_amount(micros) + " credits";
}

/// The cost of work where the task runs when that place charges nothing.
inline constexpr std::string_view kNoCreditsHere = "no credits where the task runs";

/// "up to {amount} credits" with the amount written by `format_micro_amount`,
/// or `kNoCreditsHere` without a budget. Pure.
inline std::string budget_words(std::optional<std::uint64_t> budget_micro_credits) {
  if (!budget_micro_credits) return std::string(kNoCreditsHere);
  return "up to " + format_micro_amount(*budget_micro_credits) + " credits";
}

}  // namespace tovrin
