// Two small conversions the agent's neighbours apply element by element: one
// record of git's raw tree comparison, and the text that stands for one content
// part of a chat message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent {

/// One changed path between two commits.
struct DiffTreeChange {
  std::string path;
  std::string old_id;
  std::string new_id;
  char32_t status = 0;
  bool operator==(const DiffTreeChange&) const = default;
};

/// The record of one group of `diff-tree -z --raw` pieces (":modes ids status"
/// and the path), or nothing when the group is not one well-formed record.
std::optional<DiffTreeChange> diff_tree_change_parse(const std::vector<std::string_view>& pieces);

/// The records of a whole `diff-tree -z --raw` output, in order.
std::vector<DiffTreeChange> diff_tree_changes(std::string_view output);

/// "[the picture]" for an image_url part, a text part's text, else nothing.
std::optional<std::string> content_part_text(const json::Json& part);

/// A message's "content" as transcript text: a string as it is, an array's
/// part texts one per line, anything else empty.
std::string content_text(const json::Json& content);

}  // namespace tovrin::agent
