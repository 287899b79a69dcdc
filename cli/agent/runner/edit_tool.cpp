// The edit tool as the runner runs it.
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/file_checks.hpp"
#include "cli/agent/runner/file_tools.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/syntax.hpp"
#include "cli/agent/tools/table.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using tools::ToolReply;
namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string text_arg(const Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  return args.is_object() && it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lines from first − 2 to first + count + 1, within the text.
std::string numbered_excerpt(std::string_view text, std::size_t first, std::size_t count) {
  const std::size_t from = first > 2 ? first - 2 : 1;
  return tools::numbered_excerpt_lines(text, from, first + count + 1 - from + 1);
}

// The same excerpt of a new text told by its plan over the old one. The lines
// before the first change are the old text's, so only the lines shown are made.
std::string numbered_excerpt(const tools::TextPlan& plan, std::string_view old, std::size_t first, std::size_t count) {
  const std::size_t from = first > 2 ? first - 2 : 1;
  const std::size_t shown = first + count + 1 - from + 1;
  const std::string window = plan.lines_from(old, line_start_offset(old, from), shown);
  return tools::numbered_window_lines(window, from, shown);
}

ToolReply edit_miss_result(tools::ToolContext& ctx, const fs::path& resolved, const std::string& path, std::string text,
                           std::size_t lines) {
  const std::uint32_t count = ++ctx.failed_edit_counts[resolved];
  if (count >= 2 && lines <= 400)
    text += fmt::format("\nThat's {} edits to {} that didn't match. It has {} lines: write the whole file with write "
                        "instead.",
                        count, path, lines);
  return tool_reply_from_text(std::move(text));
}

std::string joined_lines(const std::vector<std::size_t>& lines) {
  std::string out;
  for (std::size_t l : lines) out += (out.empty() ? "" : ", ") + std::to_string(l);
  return out;
}

ToolReply miss_answer(tools::ToolContext& ctx, const fs::path& resolved, const std::string& path,
                      const tools::EditFailure& f, std::string_view text, std::string_view old,
                      std::string_view new_text) {
  const std::size_t lines = tools::text_line_count(text);
  std::string answer;
  switch (f.kind) {
    case tools::EditFailure::Kind::Several:
      answer = fmt::format("found in {} places in {}{} (lines {}); include more lines around it, or set all",
                           f.lines.size(), path, f.note ? ", " + *f.note : std::string(), joined_lines(f.lines));
      break;
    case tools::EditFailure::Kind::FarPast:
      answer = fmt::format("old text not found in {}; read {}, it matches at line {}, but that match runs far past the "
                           "old text, so it wasn't used. Read the lines again and copy them exactly, without their "
                           "numbers.",
                           path, f.note.value_or(""), joined_lines(f.lines));
      break;
    case tools::EditFailure::Kind::NotFound: {
      if (text.find(new_text) != std::string_view::npos) {
        answer = fmt::format("old text not found in {}, and the new text is already there: already done?", path);
        break;
      }
      std::string middle = ".";
      if (auto closest = tools::edit_closest_lines(tools::split_text_lines(text), old)) {
        middle = "; the closest lines are:\n";
        indent_lines_into(numbered_excerpt(text, closest->first_line, closest->count), middle);
      }
      answer = fmt::format("old text not found in {}{}Read the lines again and copy them exactly, without their numbers.",
                           path, middle);
      break;
    }
  }
  return edit_miss_result(ctx, resolved, path, std::move(answer), lines);
}

std::vector<tools::PreviewLine> change_lines(const tools::EditOutcome& o, std::size_t& added, std::size_t& removed) {
  std::vector<tools::PreviewLine> out;
  if (o.places == 1)
    if (auto diff = tools::edit_diff_summary(o.old_found, o.new_put, o.first_line)) {
      for (const tools::DiffLine& l : diff->lines) {
        if (out.size() == 12) break;
        out.push_back({l.line, l.text, l.mark});
      }
      added = diff->added;
      removed = diff->removed;
      return out;
    }
  std::size_t n = o.first_line;
  for (std::string_view l : tools::split_text_lines(o.old_found))
    if (out.size() < 12) out.push_back({n++, std::string(l.ends_with('\r') ? l.substr(0, l.size() - 1) : l), '-'});
  n = o.first_line;
  for (std::string_view l : tools::split_text_lines(o.new_put))
    if (out.size() < 12) out.push_back({n++, std::string(l.ends_with('\r') ? l.substr(0, l.size() - 1) : l), '+'});
  added = o.new_lines;
  removed = tools::text_line_count(o.old_found);
  return out;
}

// Steps 1 to 8: the checks before the file's text is changed. Gives the
// resolved path and the bytes read, or the failed reply.
std::variant<std::pair<fs::path, std::string>, ToolReply> edit_checks(tools::ToolContext& ctx, const std::string& path,
                                                                     const std::string& old, const std::string& new_text) {
  if (tools::path_has_bad_characters(path))
    return tool_reply_from_text(
        fmt::format("{} isn't a file name; give the path as read shows it", tools::quoted_form(path)));
  auto where = tools::resolve_project_path(ctx, path);
  if (auto* msg = std::get_if<std::string>(&where)) return tool_reply_from_str(*msg);
  const fs::path resolved = std::get<fs::path>(where);
  if (tools::path_in_git_folder(ctx, resolved))
    return tool_reply_from_str(tools::kGitFolderRefusal);
  if (old.empty()) return tool_reply_from_str("old can't be empty; to make a new file, use write");
  if (old == new_text) return tool_reply_from_str("old and new are the same; nothing to change");
  auto read = tools::read_beneath_fingerprinted(ctx, resolved);
  if (!read) {
    // Only a missing file is one to make with write: anything else is said as it is.
    if (read.error().os_errno() == ENOENT || read.error().os_errno() == ENOTDIR)
      return tool_reply_from_text(fmt::format("{} doesn't exist; to make it, use write", path));
    return tool_reply_from_text(fmt::format("{} can't be read: {}", path, read.error().message()));
  }
  if (!tools::file_digest_as_seen(ctx, resolved, read->digest))
    return tool_reply_from_text(tools::file_seen(ctx, resolved)
                                    ? tools::changed_since_read_words(path)
                                    : fmt::format("read {} first; edits need the file as it is", path));
  if (!is_valid_utf8(read->bytes)) return tool_reply_from_text(fmt::format("{} isn't text the rozadu can edit", path));
  return std::pair{resolved, std::move(read->bytes)};
}

}  // namespace

ToolReply edit_call_run(tools::ToolContext& ctx, const Json& args) {
  const std::string path = text_arg(args, "path"), old = text_arg(args, "old"), new_text = text_arg(args, "new");
  auto all_it = args.is_object() ? args.find("all") : args.end();
  const bool all = args.is_object() && all_it != args.end() && all_it->is_boolean() && all_it->get<bool>();
  auto checked = edit_checks(ctx, path, old, new_text);
  if (auto* failed = std::get_if<ToolReply>(&checked)) return std::move(*failed);
  auto [resolved, bytes] = std::move(std::get<std::pair<fs::path, std::string>>(checked));
  const bool bom = std::string_view(bytes).starts_with(kBom);
  const std::string_view text = bom ? std::string_view(bytes).substr(kBom.size()) : std::string_view(bytes);
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  auto replaced = tools::edit_replace(text, old, new_text, all, crlf);
  if (!replaced) return miss_answer(ctx, resolved, path, replaced.error(), text, old, new_text);
  const tools::EditOutcome& o = *replaced;
  // Only a file the syntax checks read is made whole: the rest is written from the
  // old text's spans and the new words, so a large file's text is held once.
  std::optional<std::string> whole;
  if (tools::grammar_for_path(resolved)) whole = o.plan.whole(text);
  if (whole)
    if (auto refusal = tools::unclosed_triple_quote_check(resolved, text, *whole))
      return tool_reply_from_text(fmt::format("{} wasn't changed: {}", path, *refusal));
  std::vector<std::string_view> pieces = o.plan.views(text);
  if (bom) pieces.insert(pieces.begin(), kBom);
  auto written = tools::write_beneath_fingerprinted(ctx, resolved, pieces, false);
  if (!written) return tool_reply_from_text(fmt::format("{}: {}", path, written.error().message()));
  tools::note_file_digest(ctx, resolved, *written);
  ctx.changed_paths.insert(resolved);
  ctx.changed_names.insert(tools::path_shown_in_project(ctx, resolved));
  ctx.failed_edit_counts.erase(resolved);

  std::vector<std::string> notes;
  if (o.places > 1) notes.push_back(fmt::format("{} places", o.places));
  if (o.note) notes.push_back(*o.note);
  if (o.reading_note) notes.push_back(*o.reading_note);
  const std::string note_text = notes.empty() ? std::string() : " (" + tools::join(notes, "; ") + ")";
  const std::size_t count = std::max<std::size_t>(o.new_lines, 1);
  const std::size_t last = o.first_line + count - 1;
  ToolReply reply;
  reply.text = fmt::format("edited {}{}; lines {} to {}:\n{}", path, note_text, o.first_line, last,
                           numbered_excerpt(o.plan, text, o.first_line, count));
  if (whole)
    if (auto parse = tools::changed_file_parse_note(resolved, text, *whole)) reply.text += *parse;
  tools::FileChange change;
  change.path = tools::path_shown_in_project(ctx, resolved);
  change.preview = change_lines(o, change.added, change.removed);
  tools::keep_earlier_text(change, bytes, pieces);
  reply.summary = fmt::format("edited {}, +{} \u2212{}", path, change.added, change.removed);
  reply.changes.push_back(std::move(change));
  reply.ok = true;
  return reply;
}

}  // namespace tovrin::agent::runner
