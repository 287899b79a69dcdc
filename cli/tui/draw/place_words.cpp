// Place keys in words, and short amounts.
#include "cli/tui/draw/place_words.hpp"

#include <fmt/format.h>

#include "base/model_name.hpp"
#include "base/text.hpp"

namespace tovrin::tui {
namespace {

constexpr std::string_view kPlacePublic = "Dozovo";

}  // namespace

std::string dollars_per_million(std::uint64_t thousandths) {
  if (thousandths == 0) return "free";
  std::string text = fmt::format("{}.{:03}", thousandths / 1000, thousandths % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return "$" + text;
}

std::string window_k_words(std::uint32_t window) { return fmt::format("{}k", window / 1000); }

std::string model_with_place_words(std::string_view model, const std::optional<std::string>& place) {
  const std::string name = short_model_name(model);
  if (!place) return name;
  if (*place == kPlacePublic) return fmt::format("{} on the public network", name);
  if (place_label_is_valid(*place)) return fmt::format("{} {}", name, place_where_words(*place));
  return fmt::format("{} in {}", name, place_label_words(*place));
}

std::string place_where_words(std::string_view key) {
  if (key == "this computer") return "on this computer";
  if (key == "your server") return "on your server";
  if (key == kPlacePublic) return "on the public network";
  // A named server or a provider's id (the bare "provider" is "in provider"):
  // tested on the key itself, so nothing but the returned text is made.
  if (key != "provider" && place_label_is_valid(key)) return "on " + place_label_words(key);
  return "in " + place_label_words(key);
}

std::string place_label_or_text(std::string_view key) {
  return place_parse_label(key) ? place_label_words(key) : std::string(key);
}

std::string dollars_from_micro(std::uint64_t m) {
  if (m == 0) return "$0";
  // Dollars as a double, its decimals rounded as its formatting rounds them: a
  // tie goes by the double's own digits (1.005 is a little under, so $1.00).
  const double dollars = static_cast<double>(m) / 1'000'000.0;
  if (m >= 1'000'000) return fmt::format("${:.2f}", dollars);
  std::string text = fmt::format("{:.4f}", dollars);
  while (text.ends_with('0')) text.pop_back();
  while (text.ends_with('.')) text.pop_back();
  return "$" + text;
}

std::string tokens_short_text(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  return fmt::format("{:.1f}k", static_cast<double>(count) / 1000.0);
}

std::string credits_short_text(std::uint64_t micros) {
  if (micros <= 9'999) {
    std::uint64_t digits = 1;
    for (std::uint64_t v = micros; v >= 10; v /= 10) ++digits;
    std::uint64_t step = 1;
    for (std::uint64_t i = 2; i < digits; ++i) step *= 10;
    return format_micro_amount((micros + step / 2) / step * step);
  }
  const std::uint64_t a = micros > UINT64_MAX - 5'000 ? UINT64_MAX : micros + 5'000;
  std::string text = fmt::format("{}.{:02}", a / 1'000'000, (a / 10'000) % 100);
  while (text.ends_with('0')) text.pop_back();
  while (text.ends_with('.')) text.pop_back();
  return text;
}

}  // namespace tovrin::tui
