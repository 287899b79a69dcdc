// An amount of credits in words, as every command and screen writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin {

/// "1 credit" for exactly 1,000,000 millionths, else "{} credits" with the
/// amount written by `format_micro_amount` (2,500,000 gives "2.5 credits").
/// Pure.
inline std::string credits_words(std::uint64_t micros) {
  if (micros == 1'000'000) return "1 credit";
  return format_micro_amount(micros) + " credits";
}

/// Millionths of a credit as credits with three decimals, the thousandth
/// rounded half up ("0.250"; 1,234,567 gives "1.235"), as cards, lines and
/// commit bodies write an amount spent. Pure.
inline std::string credits_three_places(std::uint64_t micros) {
  const std::uint64_t thousandths = micros / 1000 + (micros % 1000 >= 500 ? 1 : 0);
  return fmt::format("{}.{:03}", thousandths / 1000, thousandths % 1000);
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
