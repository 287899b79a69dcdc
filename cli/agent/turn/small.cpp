// Small shared functions.
#include "cli/agent/turn/small.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent {

std::string times_words(std::uint64_t count) {
  if (count == 0) return "no times";
  if (count == 1) return "once";
  if (count == 2) return "twice";
  return fmt::format("{} times", count);
}

std::string event_json_from_window(const Event& event) { return event_json_from_window(event_json_write(event)); }

std::optional<EditLine> diff_line_item(const DiffChange& change) {
  if (change.kind == DiffChange::Kind::equal) return std::nullopt;
  std::string text = change.text;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return EditLine{change.kind == DiffChange::Kind::remove ? '-' : '+', std::nullopt, std::move(text)};
}

}  // namespace tovrin::agent
