// Reading git's raw tree comparison.
#include "cli/agent/snapshots/diff_tree.hpp"

#include "base/text.hpp"

namespace tovrin::agent {

std::optional<DiffTreeChange> diff_tree_change_parse(const std::vector<std::string_view>& pieces) {
  if (pieces.size() != 2) return std::nullopt;
  std::string head = to_valid_utf8(pieces[0]);
  std::string_view rest = head;
  while (rest.starts_with(':')) rest.remove_prefix(1);
  const std::vector<std::string_view> fields = split_white_space(rest);
  if (fields.size() != 5) return std::nullopt;
  std::size_t at = 0;
  DiffTreeChange change;
  change.status = decode_utf8_at(fields[4], at);
  change.path = to_valid_utf8(pieces[1]);
  change.old_id = std::string(fields[2]);
  change.new_id = std::string(fields[3]);
  change.old_mode = std::string(fields[0]);
  change.new_mode = std::string(fields[1]);
  return change;
}

std::vector<DiffTreeChange> diff_tree_changes(std::string_view output) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at <= output.size();) {
    std::size_t end = output.find('\0', at);
    if (end == std::string_view::npos) end = output.size();
    if (end > at) pieces.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  std::vector<DiffTreeChange> changes;
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    std::vector<std::string_view> group(pieces.begin() + std::ptrdiff_t(i),
                                        pieces.begin() + std::ptrdiff_t(std::min(i + 2, pieces.size())));
    if (auto change = diff_tree_change_parse(group)) changes.push_back(std::move(*change));
  }
  return changes;
}

}  // namespace tovrin::agent
