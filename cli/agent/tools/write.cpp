// The write tool's append.
#include "cli/agent/tools/write.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/syntax.hpp"

namespace tovrin::tools {
namespace {

std::vector<PreviewLine> write_preview_of(std::string_view part, std::size_t first_number) {
  std::vector<PreviewLine> out;
  auto lines = split_text_lines(part);
  for (std::size_t i = 0; i < lines.size() && i < 12; ++i) {
    std::string_view l = lines[i];
    while (l.ends_with('\r')) l.remove_suffix(1);
    out.push_back({first_number + i, std::string(l), '+'});
  }
  return out;
}

}  // namespace

ToolReply write_append(ToolContext& ctx, std::string_view written, const fs::path& resolved, std::string_view part,
                       const std::optional<std::string>& note) {
  std::string path(written);
  auto old = read_beneath(ctx, resolved);
  if (!old)
    return first_line_reply(path + " doesn't exist yet, so there's nothing to add to: write its first part without append");
  if (!file_same_as_seen(ctx, resolved, *old)) {
    bool known = file_seen(ctx, resolved);
    return first_line_reply(known ? changed_since_read_words(path)
                                  : path + " exists; read it first, then add to it");
  }
  std::string old_text = to_valid_utf8(*old);
  bool crlf = old_text.find("\r\n") != std::string::npos;
  std::string added = crlf && part.find("\r\n") == std::string_view::npos ? lf_to_crlf(part) : std::string(part);
  std::string bytes = *old;
  if (!bytes.empty() && bytes.back() != '\n' && !part.empty()) bytes += crlf ? "\r\n" : "\n";
  bytes += added;
  if (auto w = write_beneath(ctx, resolved, bytes, false); !w)
    return first_line_reply(path + ": " + w.error().message());
  note_file_seen(ctx, resolved, bytes);
  ctx.changed_paths.insert(resolved);
  ctx.changed_names.insert(path_shown_in_project(ctx, resolved));

  std::size_t old_count = text_line_count(old_text);
  std::size_t added_count = text_line_count(part);
  std::string new_text = to_valid_utf8(bytes);
  std::size_t new_count = text_line_count(new_text);
  std::string parse_note;
  if (auto problems = syntax_errors(resolved, new_text); problems && !problems->empty())
    parse_note = fmt::format(
        "\nIt doesn't parse yet (line {}): if more parts follow, carry on; if this was the last part, look there.",
        problems->front().line);
  std::string note_part = note ? " (" + *note + ")" : std::string();

  ToolReply r;
  r.text = fmt::format("added {} lines to {}, which has {} now{}{}", added_count, path, new_count, note_part, parse_note);
  r.summary = fmt::format("added {} lines to {}", added_count, path);
  r.changes.push_back({path_shown_in_project(ctx, resolved), write_preview_of(part, old_count + 1), added_count, 0, false});
  r.ok = true;
  return r;
}

}  // namespace tovrin::tools
