// Small measures and texts of the turn.
#include "cli/agent/turn/measures.hpp"

#include <cmath>
#include <limits>

#include "base/encodings.hpp"
#include "base/text.hpp"

namespace tovrin::agent {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::uint64_t saturating_count(double value) {
  if (!(value > 0)) return 0;  // NaN and negatives
  if (value >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> json_count(const json::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kMax / b ? kMax : a * b;
}

std::uint64_t token_estimate_for_bytes(std::uint64_t bytes, double factor) {
  const std::uint64_t raw = bytes_token_estimate(bytes);
  return saturating_count(std::ceil(static_cast<double>(raw) * factor));
}

std::string format_thousands(std::uint64_t number) { return digits_with_commas(number); }

std::string format_micro_credits(std::uint64_t micro_credits) { return format_micro_amount(micro_credits); }

std::string text_cut_60(std::string_view text) { return cut_with_ellipsis(text, 60); }

std::uint64_t loop_check_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(std::array<std::uint8_t, 16>{}, std::string_view(bytes));
}

std::uint64_t epoch_ms(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t turn_now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

}  // namespace tovrin::agent
