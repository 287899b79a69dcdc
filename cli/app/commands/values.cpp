// Value checks and reader helpers shared by every command's grammar.
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/commands/commands.hpp"

namespace tovrin::app {

std::string_view think_level_name(ThinkLevel level) {
  switch (level) {
    case ThinkLevel::Low: return "low";
    case ThinkLevel::Medium: return "medium";
    case ThinkLevel::High: return "high";
  }
  return "low";
}

std::expected<uint64_t, std::string> parse_whole_number(std::string_view text, uint64_t max) {
  const std::string reason = fmt::format("a whole number from 0 to {}", max);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected(reason);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::unexpected(reason);
  return value;
}

std::expected<double, std::string> parse_decimal(std::string_view text) {
  const std::string reason = "not a number";
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars takes no sign of its own beyond "-", and no "+" at all.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::unexpected(reason);
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Like other readers of decimal text, a value past the largest double is infinite.
    bool tiny = rest.find_first_of("123456789") == std::string_view::npos || rest.find("e-") != std::string_view::npos ||
                rest.find("E-") != std::string_view::npos;
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return std::unexpected(reason);
  }
  // "nan(chars)" is a from_chars extension that typed numbers do not have.
  if (rest.find('(') != std::string_view::npos) return std::unexpected(reason);
  return negative ? -value : value;
}

std::expected<EngineChoice, std::string> engine_choice_parse(std::string_view text) {
  std::string word(trim_white_space(text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (word.empty() || word == "auto") return EngineChoice::Auto;
  if (word == "cpu") return EngineChoice::Cpu;
  if (word == "cuda" || word == "nvidia") return EngineChoice::Cuda;
  if (word == "cuda-12" || word == "cuda12") return EngineChoice::Cuda12;
  if (word == "cuda-13" || word == "cuda13") return EngineChoice::Cuda13;
  if (word == "rocm" || word == "amd") return EngineChoice::Rocm;
  return std::unexpected(fmt::format("{} isn't an engine: auto, cpu, cuda, cuda-12, cuda-13 or rocm", word));
}

cmdline::ValueCheck whole_number_check(uint64_t max) {
  return [max](std::string_view v) -> std::optional<std::string> {
    if (auto n = parse_whole_number(v, max); !n) return n.error();
    return std::nullopt;
  };
}

cmdline::ValueCheck decimal_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (auto n = parse_decimal(v); !n) return n.error();
    return std::nullopt;
  };
}

Error missing_argument(std::string_view id) {
  return Error(fmt::format("the following required argument was not provided: {}", id));
}

Result<std::string> required_text(const cmdline::Matches& m, std::string_view id) {
  if (auto v = m.value(id)) return *v;
  return std::unexpected(missing_argument(id));
}

std::optional<std::string> optional_text(const cmdline::Matches& m, std::string_view id) {
  if (!m.has(id)) return std::nullopt;
  return m.value(id);
}

Result<uint64_t> required_whole(const cmdline::Matches& m, std::string_view id, uint64_t max) {
  auto text = m.value(id);
  if (!text) return std::unexpected(missing_argument(id));
  auto n = parse_whole_number(*text, max);
  if (!n) return std::unexpected(missing_argument(id));
  return *n;
}

Result<std::optional<uint64_t>> optional_whole(const cmdline::Matches& m, std::string_view id, uint64_t max) {
  if (!m.has(id)) return std::optional<uint64_t>();
  return TOVRIN_TRY(required_whole(m, id, max));
}

Result<double> required_decimal(const cmdline::Matches& m, std::string_view id) {
  auto text = m.value(id);
  if (!text) return std::unexpected(missing_argument(id));
  auto n = parse_decimal(*text);
  if (!n) return std::unexpected(missing_argument(id));
  return *n;
}

Result<std::optional<double>> optional_decimal(const cmdline::Matches& m, std::string_view id) {
  if (!m.has(id)) return std::optional<double>();
  return TOVRIN_TRY(required_decimal(m, id));
}

Error subcommand_missing() { return Error("a subcommand is required but one was not provided"); }

Error subcommand_unknown(std::string_view word) { return Error(fmt::format("the subcommand '{}' wasn't recognized", word)); }

}  // namespace tovrin::app
