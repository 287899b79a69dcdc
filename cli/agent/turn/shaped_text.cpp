// Raw diff records and message text.
#include "cli/agent/turn/shaped_text.hpp"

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

std::optional<std::string> content_part_text(const json::Json& part) {
  const std::string* type = part.is_object() ? json::string_at(part, "type") : nullptr;
  if (!type) return std::nullopt;
  if (*type == "image_url") return std::string("[the picture]");
  if (*type != "text") return std::nullopt;
  const std::string* text = json::string_at(part, "text");
  if (!text) return std::nullopt;
  return *text;
}

std::string content_text(const json::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const json::Json& part : content) {
    auto text = content_part_text(part);
    if (!text) continue;
    if (!first) out += "\n";
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace tovrin::agent
