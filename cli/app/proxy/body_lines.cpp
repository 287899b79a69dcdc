#include "cli/app/proxy/body_lines.hpp"

#include "base/text.hpp"

namespace tovrin::app::proxy {

const std::vector<std::string_view>& BodyLines::take(const std::string& buffer) {
  lines_.clear();
  repaired_.clear();
  const std::size_t last = buffer.rfind('\n');
  size_ = last == std::string::npos ? 0 : last + 1;
  const std::string_view whole(buffer.data(), size_);
  // A line feed ends no character, so the lines of valid text are valid each.
  const bool valid = is_valid_utf8(whole);
  for (std::size_t from = 0, end; from < size_; from = end + 1) {
    end = whole.find('\n', from);
    const std::string_view line = whole.substr(from, end + 1 - from);
    if (valid) lines_.push_back(line);
    else repaired_.push_back(to_valid_utf8(line));
  }
  for (const std::string& line : repaired_) lines_.push_back(line);
  return lines_;
}

}  // namespace tovrin::app::proxy
