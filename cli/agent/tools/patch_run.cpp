// The apply_patch tool's run: each operation checked and written inside the
// project, in patch order, stopping at the first that fails.
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/file_checks.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/read_sections.hpp"
#include "cli/agent/tools/syntax.hpp"

namespace tovrin::tools {
namespace {

struct OpDone {
  std::string line;  // "  updated a.txt (+1 −1)" and its notes
  FileChange change;
  std::optional<std::string> parse_note;  // "\n{shown}:{note}"
};

std::string counts(std::size_t added, std::size_t removed) { return fmt::format("(+{} \u2212{})", added, removed); }

// A path of the patch, checked: where it resolves and, for a regular file there
// (links followed), its bytes, found as the model last read them.
struct CheckedPath {
  fs::path path;
  std::optional<FingerprintedBytes> read;
};

bool missing(const Error& e) { return e.os_errno() == ENOENT || e.os_errno() == ENOTDIR; }

std::variant<CheckedPath, std::string> patch_file_check(ToolContext& ctx, const std::string& path) {
  // The answers show the path relative to the project, or whole when it lies outside.
  const fs::path given(path);
  const std::string shown =
      path_shown_in_project(ctx, (given.is_absolute() ? given : ctx.project / given).lexically_normal());
  std::string_view t = trim_white_space(path);
  if (path_has_bad_characters(path)) return quoted_form(shown) + " isn't a file name";
  if (t.empty() || t.ends_with('/') || t == "." || t == "..") return path + " isn't a file name";
  auto where = resolve_project_path(ctx, path);
  if (auto* msg = std::get_if<std::string>(&where)) return *msg;
  CheckedPath out{std::get<fs::path>(std::move(where)), std::nullopt};
  if (path_in_git_folder(ctx, out.path)) return std::string(kGitFolderRefusal);
  std::error_code ec;
  if (fs::is_regular_file(out.path, ec)) {
    auto read = read_beneath_fingerprinted(ctx, out.path);
    if (read) out.read = std::move(*read);
    else if (!missing(read.error())) return shown + ": " + read.error().message();
  }
  if (out.read && !file_digest_as_seen(ctx, out.path, out.read->digest))
    return file_seen(ctx, out.path) ? changed_since_read_words(shown)
                                    : "read " + shown + " first; a patch changes a file as it is";
  return out;
}

std::string os_message(const std::string& path, const Error& e) {
  if (e.causes().size() == 1 && e.os_errno() == EISDIR) return path + " is a folder, not a file";
  return write_failure_text(path, e);
}

// Why a section can't use a path where no regular file was found: `missing_words`
// after the path when nothing is there, else the system's words for what is.
std::string unread_words(const ToolContext& ctx, const fs::path& p, const std::string& path,
                         std::string_view missing_words) {
  auto old = read_beneath(ctx, p);
  if (old) return "read " + path + " first; a patch changes a file as it is";  // it came meanwhile
  if (!missing(old.error())) return os_message(path, old.error());
  return path + std::string(missing_words);
}

// The parse note of a written file, as the answer lists it.
std::optional<std::string> parse_note_of(const ToolContext& ctx, const fs::path& p, const std::string& shown,
                                         std::string_view old_text, std::string_view new_text) {
  (void)ctx;
  if (auto note = changed_file_parse_note(p, old_text, new_text)) return "\n" + shown + ":" + *note;
  return std::nullopt;
}

void note_written(ToolContext& ctx, const fs::path& p, const std::string& bytes) {
  note_file_seen(ctx, p, bytes);
  ctx.changed_paths.insert(p);
  ctx.changed_names.insert(path_shown_in_project(ctx, p));
}

// An added file's first lines, each with its number in the new file.
std::vector<PreviewLine> preview_of(const std::vector<std::string>& added) {
  std::vector<PreviewLine> out;
  for (std::size_t i = 0; i < added.size() && i < 12; ++i) out.push_back({i + 1, added[i], '+'});
  return out;
}

std::variant<OpDone, std::string> run_add(ToolContext& ctx, const PatchAdd& op) {
  auto where = patch_file_check(ctx, op.path);
  if (auto* m = std::get_if<std::string>(&where)) return *m;
  const CheckedPath& checked = std::get<CheckedPath>(where);
  const fs::path& p = checked.path;
  std::error_code ec;
  if (fs::is_directory(p, ec)) return op.path + " is a folder, not a file";
  // A file already there was checked as the model last read it; anything else
  // there (a pipe, a socket) isn't opened, and the write below answers for it.
  // Only a file that is UTF-8 text has an old text: the lines of one that isn't
  // would be made up, so it counts no removed lines and keeps no earlier text.
  std::optional<std::string> old_text;
  if (checked.read && is_valid_utf8(checked.read->bytes)) old_text = checked.read->bytes;
  std::string text = join(op.lines, "\n") + "\n";
  if (auto w = write_beneath(ctx, p, text, true); !w) return os_message(op.path, w.error());
  note_written(ctx, p, text);
  const std::size_t removed = old_text ? text_line_count(*old_text) : 0;
  FileChange c{path_shown_in_project(ctx, p), preview_of(op.lines), op.lines.size(), removed, true, !checked.read};
  if (old_text) keep_earlier_text(c, *old_text, {text});
  return OpDone{fmt::format("  added {} {}", op.path, counts(op.lines.size(), removed)), std::move(c),
                parse_note_of(ctx, p, op.path, old_text.value_or(""), text)};
}

std::variant<OpDone, std::string> run_delete(ToolContext& ctx, const PatchDelete& op) {
  auto where = patch_file_check(ctx, op.path);
  if (auto* m = std::get_if<std::string>(&where)) return *m;
  const CheckedPath& checked = std::get<CheckedPath>(where);
  const fs::path& p = checked.path;
  std::error_code ec;
  if (fs::is_directory(p, ec)) return op.path + " is a folder, not a file";
  if (!checked.read) return unread_words(ctx, p, op.path, " doesn't exist");
  const std::string& old = checked.read->bytes;
  if (!is_valid_utf8(old)) return op.path + " isn't text the rozadu can patch";
  if (auto r = remove_beneath(ctx, p); !r) return os_message(op.path, r.error());
  forget_file_seen(ctx, p);
  ctx.changed_paths.insert(p);
  ctx.changed_names.insert(path_shown_in_project(ctx, p));
  std::size_t removed = text_line_count(old);
  FileChange c{path_shown_in_project(ctx, p), {}, 0, removed, true};
  return OpDone{fmt::format("  deleted {} {}", op.path, counts(0, removed)), std::move(c)};
}

std::variant<OpDone, std::string> run_update(ToolContext& ctx, const PatchUpdate& op) {
  auto where = patch_file_check(ctx, op.path);
  if (auto* m = std::get_if<std::string>(&where)) return *m;
  const CheckedPath& checked = std::get<CheckedPath>(where);
  const fs::path p = checked.path;
  if (!checked.read) return unread_words(ctx, p, op.path, " doesn't exist; to make it, add it");
  const std::string* old = &checked.read->bytes;
  if (!is_valid_utf8(*old)) return op.path + " isn't text the rozadu can patch";
  auto applied = plan_hunks(*old, op.hunks);
  if (auto* m = std::get_if<std::string>(&applied)) return *m;
  PlannedPatch& a = std::get<PlannedPatch>(applied);
  // Only a file the syntax checks read is made whole: the rest is written from the
  // old text's spans and the hunks' words, so a large file's text is held once.
  std::optional<std::string> whole;
  if (grammar_for_path(p)) whole = a.plan.whole(*old);
  if (whole)
    if (auto refusal = unclosed_triple_quote_check(p, *old, *whole)) return op.path + " wasn't changed: " + *refusal;
  fs::path target = p;
  if (op.move_to) {
    // A file already at the target is replaced: the check finds it as the model last read it.
    auto dest = patch_file_check(ctx, *op.move_to);
    if (auto* m = std::get_if<std::string>(&dest)) return *m;
    target = std::get<CheckedPath>(dest).path;
  }
  if (!whole && grammar_for_path(target)) whole = a.plan.whole(*old);
  auto written = write_beneath_fingerprinted(ctx, target, a.plan.views(*old), true);
  if (!written) return os_message(op.move_to.value_or(op.path), written.error());
  // The text at its place is a change of the task even when a move's source
  // can't be removed after it.
  note_file_digest(ctx, target, *written);
  ctx.changed_paths.insert(target);
  ctx.changed_names.insert(path_shown_in_project(ctx, target));
  if (target != p) {
    if (auto r = remove_beneath(ctx, p); !r)
      return fmt::format("{}, after its text was written to {}", os_message(op.path, r.error()), *op.move_to);
    forget_file_seen(ctx, p);
    ctx.changed_paths.insert(p);
    ctx.changed_names.insert(path_shown_in_project(ctx, p));  // its removal is a change of the task too
  }
  std::vector<PreviewLine> changed;
  std::size_t added = 0, removed = 0;
  for (const auto& h : op.hunks)
    for (const auto& l : h.lines) {
      if (l.kind == HunkLine::Kind::Context) continue;
      const bool plus = l.kind == HunkLine::Kind::Added;
      ++(plus ? added : removed);
      if (changed.size() < 12) changed.push_back({std::nullopt, l.text, plus ? '+' : '-'});
    }
  std::string what = op.move_to ? "moved to " + *op.move_to : std::string("updated");
  std::string line = fmt::format("  {} {} {}", what, op.path, counts(added, removed));
  for (const auto& n : a.notes) line += "\n    " + n;
  FileChange c{path_shown_in_project(ctx, target), std::move(changed), added, removed, true};
  // A file moved has no earlier text at its new place.
  if (target == p) keep_earlier_text(c, *old, a.plan.views(*old));
  std::optional<std::string> parse_note;
  if (whole) parse_note = parse_note_of(ctx, target, op.move_to.value_or(op.path), *old, *whole);
  return OpDone{std::move(line), std::move(c), std::move(parse_note)};
}

std::string patch_text_of(const nlohmann::json& args) {
  if (!args.is_object()) return {};
  for (const char* key : {"input", "patch"}) {
    auto it = args.find(key);
    if (it != args.end()) return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

// What applying the sections gave: the files applied, in section order, and
// why the patch stopped at the next one, if it did.
struct PatchApplied {
  std::vector<OpDone> files;
  std::optional<std::string> failure;
};

// Applies the sections in order, each path checked first; the first failure
// ends it, the files before it staying changed.
PatchApplied patch_apply_files(ToolContext& ctx, const std::vector<PatchOp>& ops) {
  PatchApplied out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::size_t changed_before = ctx.changed_names.size();
    auto done = std::visit(
        [&](const auto& op) -> std::variant<OpDone, std::string> {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, PatchAdd>) return run_add(ctx, op);
          else if constexpr (std::is_same_v<T, PatchDelete>) return run_delete(ctx, op);
          else return run_update(ctx, op);
        },
        ops[i]);
    if (auto* msg = std::get_if<std::string>(&done)) {
      std::string path = std::visit([](const auto& op) { return op.path; }, ops[i]);
      out.failure = fmt::format("The patch stopped at {}: {}. {}", path, *msg,
                                i > 0 ? "The files above are changed; the rest aren't."
                                : ctx.changed_names.size() > changed_before ? "The rest isn't changed."
                                                                           : "Nothing was changed.");
      break;
    }
    out.files.push_back(std::move(std::get<OpDone>(done)));
  }
  return out;
}

}  // namespace

PatchRun apply_patch_call_run(ToolContext& ctx, const nlohmann::json& arguments) {
  PatchRun run;
  auto parsed = parse_patch(patch_text_of(arguments));
  if (auto* msg = std::get_if<std::string>(&parsed)) {
    // A failed call: its summary is the answer's first line, in the person's words.
    ToolReply failed = first_line_reply("the patch can't be read: " + *msg);
    run.text = std::move(failed.text);
    run.title = std::move(failed.summary);
    return run;
  }
  PatchApplied applied = patch_apply_files(ctx, std::get<std::vector<PatchOp>>(parsed));
  std::vector<std::string> lines, paths;
  std::string failure = applied.failure.value_or(""), parse_notes;
  for (OpDone& d : applied.files) {
    if (d.parse_note) parse_notes += *d.parse_note;
    lines.push_back(std::move(d.line));
    // The summary names each file where it is now: a moved file by its new place.
    paths.push_back(d.change.path);
    run.changes.push_back(std::move(d.change));
  }
  if (!lines.empty()) run.text = "applied:\n" + join(lines, "\n") + "\n";
  run.text += parse_notes;
  run.text += failure;
  run.title = paths.empty() ? std::string("the patch didn't apply") : "patched " + join(paths, ", ");
  run.ok = failure.empty();
  return run;
}

std::vector<PatchedFile> patch_new_contents(const fs::path& folder, std::string_view patch) {
  std::vector<PatchedFile> out;
  auto parsed = parse_patch(patch);
  if (!std::holds_alternative<std::vector<PatchOp>>(parsed)) return out;
  for (const auto& op : std::get<std::vector<PatchOp>>(parsed)) {
    if (auto* add = std::get_if<PatchAdd>(&op)) {
      out.push_back({add->path, std::nullopt, join(add->lines, "\n") + "\n"});
    } else if (auto* del = std::get_if<PatchDelete>(&op)) {
      fs::path p(del->path);
      auto bytes = read_whole_file(p.is_absolute() ? p : folder / p);
      out.push_back({del->path, bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt, std::nullopt});
    } else {
      const auto& up = std::get<PatchUpdate>(op);
      std::optional<std::string> start;
      auto earlier = std::find_if(out.rbegin(), out.rend(), [&](const PatchedFile& e) { return e.path == up.path; });
      if (earlier != out.rend()) {
        if (!earlier->new_text) return out;
        start = earlier->new_text;
      } else {
        fs::path p(up.path);
        auto bytes = read_whole_file(p.is_absolute() ? p : folder / p);
        // A file that isn't text is never patched, so nothing is foreseen for it.
        if (!bytes || !is_valid_utf8(*bytes)) return out;
        start = std::move(*bytes);
      }
      auto applied = apply_hunks(*start, up.hunks);
      if (!std::holds_alternative<Applied>(applied)) return out;
      std::string text = std::get<Applied>(applied).text;
      if (up.move_to) {
        out.push_back({up.path, std::move(start), std::nullopt});
        out.push_back({*up.move_to, std::nullopt, std::move(text)});
      } else {
        out.push_back({up.path, std::move(start), std::move(text)});
      }
    }
  }
  return out;
}

}  // namespace tovrin::tools
