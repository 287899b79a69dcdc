// The write tool as the runner runs it.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/tools/file_checks.hpp"
#include "cli/agent/runner/file_tools.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/syntax.hpp"
#include "cli/agent/tools/write.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using tools::ToolReply;
namespace fs = std::filesystem;

constexpr std::string_view kWriteToolBom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxLines = 2000;

// Every non-blank line carries a number, each larger than the count of numbered lines before it.
bool lines_numbered_as_copied(std::string_view content) {
  std::size_t numbered = 0;
  for (std::string_view line : tools::split_text_lines(content)) {
    if (tools::is_blank(line)) continue;
    std::string_view t = trim_white_space_start(line);
    t = t.substr(0, t.find('\t'));
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Leading zeros add nothing; a number of more than 18 digits is larger than any count of lines.
    t.remove_prefix(std::min(t.find_first_not_of('0'), t.size()));
    if (t.size() <= 18 && (t.empty() || std::stoull(std::string(t)) <= numbered)) return false;
    ++numbered;
  }
  return numbered > 0;
}

// Step 4: numbers or "+" marks copied from a read or a diff, for files of a known language.
std::optional<std::string> normalise(const fs::path& path, std::string& content) {
  if (!tools::grammar_name_for_path(path)) return std::nullopt;
  if (lines_numbered_as_copied(content))
    if (auto stripped = tools::strip_copied_line_numbers(content)) {
      content = std::move(*stripped);
      return std::string(tools::kLineNumbersRemoved);
    }
  if (content.starts_with('+'))
    if (auto stripped = tools::strip_plus_marks(content)) {
      std::string_view s = *stripped;
      while (s.starts_with('\n')) s.remove_prefix(1);
      content = std::string(s);
      return std::string(tools::kPlusMarksRemoved);
    }
  return std::nullopt;
}

std::vector<tools::PreviewLine> first_lines(std::string_view content) {
  std::vector<tools::PreviewLine> out;
  std::size_t n = 1;
  for (std::string_view l : tools::split_text_lines(content)) {
    if (out.size() == 12) break;
    if (l.ends_with('\r')) l.remove_suffix(1);
    out.push_back({n++, std::string(l), '+'});
  }
  return out;
}

}  // namespace

ToolReply write_call_run(tools::ToolContext& ctx, const Json& args) {
  auto text_of = [&](const char* key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    return args.is_object() && it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string path = text_of("path");
  std::string content = text_of("content");
  auto append_it = args.is_object() ? args.find("append") : args.end();
  const bool append = args.is_object() && append_it != args.end() && append_it->is_boolean() && append_it->get<bool>();
  if (tools::path_has_bad_characters(path))
    return tool_reply_from_text(fmt::format("{} isn't a file name; give the path you mean", tools::quoted_form(path)));
  auto where = tools::resolve_project_path(ctx, path);
  if (auto* msg = std::get_if<std::string>(&where)) return tool_reply_from_str(*msg);
  const fs::path resolved = std::get<fs::path>(where);
  if (tools::path_in_git_folder(ctx, resolved)) return tool_reply_from_str(tools::kGitFolderRefusal);
  const std::optional<std::string> note = normalise(resolved, content);
  // A folder is named as one, whether the call writes or appends.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(resolved, ec))) return tool_reply_from_text(fmt::format("{} is a folder", path));
  const std::size_t n = tools::text_line_count(content);
  if (n > kMaxLines)
    return tool_reply_from_text(fmt::format("{} lines is more than write takes ({}); write it in parts, each next part "
                                            "with `append`: true, or edit",
                                            n, kMaxLines));
  if (append) {
    ToolReply r = tools::write_append(ctx, path, resolved, content, note);
    if (r.ok) ctx.files_built_in_parts.insert(resolved);
    return r;
  }
  std::optional<std::string> old_text;
  bool bom = false;
  if (auto bytes = tools::read_beneath(ctx, resolved)) {
    if (!tools::file_same_as_seen(ctx, resolved, *bytes))
      return tool_reply_from_text(tools::file_seen(ctx, resolved)
                                      ? tools::changed_since_read_words(path)
                                      : fmt::format("{} exists; read it first, since write replaces the whole file", path));
    old_text = to_valid_utf8(*bytes);
    const std::size_t old_lines = tools::text_line_count(*old_text);
    if (ctx.files_built_in_parts.contains(resolved) && n * 2 < old_lines &&
        ctx.part_built_overwrite_warned.insert({resolved, n}).second)
      return tool_reply_from_text(fmt::format(
          "{} has {} lines, built in parts in this task, and write without append replaces the whole file with these "
          "{}. To add this part to its end, call write again with `append`: true; to replace the file on purpose, make "
          "the same call again.",
          path, old_lines, n));
    bom = std::string_view(*old_text).starts_with(kWriteToolBom) && !std::string_view(content).starts_with(kWriteToolBom);
    if (old_text->find("\r\n") != std::string::npos && content.find("\r\n") == std::string::npos)
      content = tools::lf_to_crlf(content);
  }
  const std::string written = (bom ? std::string(kWriteToolBom) : std::string()) + content;
  if (auto w = tools::write_beneath(ctx, resolved, written, true); !w)
    return tool_reply_from_text(tools::write_failure_text(path, w.error()));
  tools::note_file_seen(ctx, resolved, written);
  ctx.changed_paths.insert(resolved);
  ctx.changed_names.insert(tools::path_shown_in_project(ctx, resolved));
  const std::string verb = old_text ? "rewrote" : "wrote";
  ToolReply reply;
  reply.text = fmt::format("{} {}, {} lines{}", verb, path, n, note ? " (" + *note + ")" : std::string());
  std::string old_plain = old_text.value_or("");
  if (std::string_view(old_plain).starts_with(kWriteToolBom)) old_plain.erase(0, kWriteToolBom.size());
  if (auto parse = tools::changed_file_parse_note(resolved, old_plain, content)) reply.text += *parse;
  reply.summary = fmt::format("{} {}, {} lines", verb, path, n);
  tools::FileChange change;
  change.path = tools::path_shown_in_project(ctx, resolved);
  change.preview = first_lines(content);
  change.added = n;
  change.removed = old_text ? tools::text_line_count(*old_text) : 0;
  change.created = !old_text;
  if (old_text) tools::keep_earlier_text(change, *old_text, {written});
  reply.changes.push_back(std::move(change));
  reply.ok = true;
  return reply;
}

}  // namespace tovrin::agent::runner
