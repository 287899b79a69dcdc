// What /undo cannot bring back, for paths and for whole commands.
#include "cli/agent/tools/cant_undo.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/git_run.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxKept = 2097152;
const char* const kCantTell = "tovrin code can't tell what it names before it runs";
const char* const kGitCantSay = "git couldn't say whether /undo keeps it";

// A git run of the check: at most 60 s, and no longer than the task's stop.
ChildLimits undo_git_limits(const CheckpointStoreView& store) {
  return ChildLimits{std::chrono::seconds(60), store.stopped};
}

bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

std::optional<struct stat> own_metadata(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string below_project(const fs::path& project, const fs::path& path) {
  fs::path rel = path.lexically_relative(project);
  return rel.empty() || rel == "." ? std::string(".") : rel.string();
}

// Shared first steps; nothing when the answer is already known to be none.
std::optional<struct stat> undo_candidate(const CheckpointStoreView& store, const fs::path& path) {
  fs::path rel = path.lexically_relative(store.project);
  if (!rel.empty() && *rel.begin() == ".git") return std::nullopt;
  return own_metadata(path);
}

std::optional<std::vector<fs::path>> undo_expand_word(UndoCheck& check, const ShellWord& word, const fs::path& folder,
                                                      const std::optional<std::string>& home) {
  auto p = word_path(word, folder.string(), home);
  if (!p) {
    check.lines.push_back(word.raw + ": " + kCantTell);
    return std::nullopt;
  }
  std::vector<fs::path> out;
  if (word.has_glob)
    for (const auto& g : glob_expand(*p)) out.emplace_back(g);
  else
    out.emplace_back(*p);
  return out;
}

void undo_scan_words(UndoCheck& check, const std::vector<ShellWord>& words) {
  for (const auto& w : words)
    if (auto paths = undo_expand_word(check, w, check.project, check.home))
      for (const auto& p : *paths) undo_line_push(check, p, path_undo_reason(check.store, p));
}

std::vector<std::string> undo_pathspecs(UndoCheck& check, const std::vector<ShellWord>& words, const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    auto p = word_path(w, folder.string(), check.home);
    if (!p) {
      check.lines.push_back(w.raw + ": " + kCantTell);
      continue;
    }
    fs::path path(*p);
    out.push_back(inside(path, folder) ? below_project(folder, path) : *p);
  }
  return out;
}

void undo_git_diff_lines(UndoCheck& check, const std::optional<std::string>& revision, const std::vector<ShellWord>& words,
                    const fs::path& folder) {
  std::vector<std::string> args = {"diff", "--name-only", "-z", "--relative"};
  if (revision) args.push_back(*revision);
  args.emplace_back("--");
  for (auto& s : undo_pathspecs(check, words, folder)) args.push_back(std::move(s));
  const std::optional<std::string> run = git_output(folder, args, undo_git_limits(check.store));
  if (!run) return;
  std::size_t start = 0;
  const std::string& out = *run;
  while (start < out.size()) {
    std::size_t z = out.find('\0', start);
    std::string name = out.substr(start, z == std::string::npos ? std::string::npos : z - start);
    start = z == std::string::npos ? out.size() : z + 1;
    if (name.empty()) continue;
    fs::path p = fs::path(path_normalise((folder / name).string()));
    undo_line_push(check, p, path_undo_reason(check.store, p));
  }
}

std::string unquote_git_path(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    s = s.substr(1, s.size() - 2);
    std::string a;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') continue;
      a += s[i];
    }
    std::string b;
    for (std::size_t i = 0; i < a.size(); ++i) {
      b += a[i];
      if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] == '\\') ++i;
    }
    s = b;
  }
  return s;
}

void git_clean_lines(UndoCheck& check, const GitClean& g, const fs::path& folder) {
  std::vector<std::string> args = {"clean", "-n"};
  args.insert(args.end(), g.extra_arguments.begin(), g.extra_arguments.end());
  args.emplace_back("--");
  for (auto& s : undo_pathspecs(check, g.paths, folder)) args.push_back(std::move(s));
  // Its lines are read by their words, which git_output has untranslated; the
  // names stay as git wrote them, bytes that aren't UTF-8 too, so each is
  // found on the disk (its line shows it cleaned).
  const std::optional<std::string> run = git_output(folder, args, undo_git_limits(check.store));
  if (!run) return;
  for (std::string_view line : split_text_lines(*run)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 13 || !line.starts_with("Would remove ")) continue;
    std::string name = unquote_git_path(std::string(line.substr(13)));
    fs::path p = fs::path(path_normalise((folder / name).string()));
    undo_line_push(check, p, g.ignored_too ? path_undo_reason(check.store, p) : path_undo_reason_plain(check.store, p));
  }
}

// The folder a git effect runs in: its -C word, only inside the project or an
// added folder, else the project.
std::optional<fs::path> git_folder(UndoCheck& check, const std::optional<ShellWord>& word) {
  if (!word) return check.project;
  std::vector<fs::path> allowed = {check.project};
  allowed.insert(allowed.end(), check.store.added_folders.begin(), check.store.added_folders.end());
  auto p = git_work_folder_inside(*word, check.project.string(), check.home, allowed);
  if (!p) {
    check.lines.push_back(word->raw + ": " + kCantTell);
    return std::nullopt;
  }
  return fs::path(*p);
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void moves_or_copies(UndoCheck& check, const MovesOrCopies& m) {
  auto dest = word_path(m.target, check.project.string(), check.home);
  if (!dest) {
    check.lines.push_back(m.target.raw + ": " + kCantTell);
    return;
  }
  std::error_code ec;
  bool dest_folder = m.target_may_be_folder && fs::is_directory(*dest, ec);
  for (const auto& w : m.sources) {
    auto sources = undo_expand_word(check, w, check.project, check.home);
    if (!sources) continue;
    for (const auto& src : *sources) {
      if (m.is_move) undo_line_push(check, src, path_undo_reason(check.store, src));
      if (!m.may_overwrite) continue;
      fs::path target = dest_folder && src.has_filename() ? fs::path(*dest) / src.filename() : fs::path(*dest);
      undo_line_push(check, target, path_undo_reason(check.store, target));
    }
  }
}

void git_effects(UndoCheck& check, const CommandEffect& e) {
  if (auto* c = std::get_if<GitClean>(&e)) {
    if (auto f = git_folder(check, c->work_folder)) git_clean_lines(check, *c, *f);
  } else if (auto* d = std::get_if<GitDiscards>(&e)) {
    if (auto f = git_folder(check, d->work_folder)) undo_git_diff_lines(check, d->source, d->paths, *f);
  } else if (auto* k = std::get_if<GitCheckout>(&e)) {
    auto f = git_folder(check, k->work_folder);
    if (!f || k->words.empty()) return;
    auto first = word_path(k->words[0], f->string(), check.home);
    if (first && exists_following(*first)) {
      undo_git_diff_lines(check, std::nullopt, k->words, *f);
      return;
    }
    if (k->words.size() < 2) return;
    bool rest_exist = std::all_of(k->words.begin() + 1, k->words.end(), [&](const ShellWord& w) {
      auto p = word_path(w, f->string(), check.home);
      return p && exists_following(*p);
    });
    if (rest_exist)
      undo_git_diff_lines(check, k->words[0].value, std::vector<ShellWord>(k->words.begin() + 1, k->words.end()), *f);
  }
}

}  // namespace

CheckpointStoreView with_added_folders(CheckpointStoreView view, const std::vector<fs::path>& folders) {
  view.added_folders = folders;
  return view;
}

std::optional<GitRun> snapshot_git(const CheckpointStoreView& store, const std::vector<std::string>& args) {
  std::error_code ec;
  if (!fs::exists(store.store / "HEAD", ec)) {
    // Private, as the checkpoints make it: it holds copies of the project's files.
    if (!files::ensure_private_dir(store.store)) return std::nullopt;
    auto init = run_git(store.store.parent_path(), {"init", "--bare", "-q", store.store.string()}, undo_git_limits(store));
    if (!init || init->by_signal || init->status != 0) return std::nullopt;
  }
  std::vector<std::string> all = {"--git-dir=" + store.store.string(), "--work-tree=" + store.project.string(),
                                  "-c", "core.fsmonitor=false", "-c", "core.quotepath=false"};
  all.insert(all.end(), args.begin(), args.end());
  return run_git(store.project, all, undo_git_limits(store));
}

std::optional<std::string> outside_project_reason(const CheckpointStoreView& store, const fs::path& path) {
  if (inside(path, store.project)) return std::nullopt;
  for (const auto& f : store.added_folders)
    if (inside(path, f))
      return own_metadata(path) ? std::optional<std::string>(
                                      "it's in a folder added for this task, and /undo keeps only the project")
                                : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> folder_undo_reason(const fs::path& project, const fs::path& folder) {
  WalkOptions o;
  o.read_dot_ignore = false;
  o.read_parent_ignores = false;
  o.read_repo_exclude = false;
  std::optional<std::string> answer;
  auto check_folder = [&](const fs::path& f) {
    std::error_code ec;
    if (f != project && fs::exists(f / ".git", ec)) answer = "it holds a git repository of its own";
  };
  check_folder(folder);
  if (answer) return answer;
  o.stop = [&] { return answer.has_value(); };  // the first hit is the answer
  walk(folder, o, [&](const WalkEntry& e) {
    if (e.is_dir) {
      check_folder(e.path);
    } else if (!e.is_symlink) {
      if (auto st = own_metadata(e.path); st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) > kMaxKept)
        answer = "it holds a file over 2 MB";
    }
  });
  return answer;
}

std::optional<std::string> path_undo_reason(const CheckpointStoreView& store, const fs::path& path) {
  if (!inside(path, store.project)) return outside_project_reason(store, path);
  auto st = undo_candidate(store, path);
  if (!st) return std::nullopt;
  std::string rel = below_project(store.project, path);
  if (rel != ".") {
    auto run = snapshot_git(store, {"check-ignore", "-q", "--no-index", "--", rel});
    if (!run || run->by_signal || (run->status != 0 && run->status != 1)) return std::string(kGitCantSay);
    if (run->status == 0) return std::string("git ignores it");
  }
  if (S_ISDIR(st->st_mode)) {
    auto run = snapshot_git(store, {"status", "--porcelain=v1", "-z", "--ignored", "--untracked-files=normal", "--", rel});
    if (!run || run->by_signal || run->status != 0) return std::string(kGitCantSay);
    std::size_t start = 0;
    while (start < run->out.size()) {
      std::size_t z = run->out.find('\0', start);
      std::string_view piece = std::string_view(run->out).substr(start, z == std::string::npos ? std::string::npos : z - start);
      if (piece.size() >= 3 && piece.starts_with("!! ")) return std::string("it holds files git ignores");
      start = z == std::string::npos ? run->out.size() : z + 1;
    }
    return folder_undo_reason(store.project, path);
  }
  if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) > kMaxKept) return std::string("it's over 2 MB");
  return std::nullopt;
}

std::optional<std::string> path_undo_reason_plain(const CheckpointStoreView& store, const fs::path& path) {
  if (!inside(path, store.project)) return outside_project_reason(store, path);
  auto st = undo_candidate(store, path);
  if (!st) return std::nullopt;
  if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) > kMaxKept) return std::string("it's over 2 MB");
  if (S_ISDIR(st->st_mode)) return folder_undo_reason(store.project, path);
  return std::nullopt;
}

void undo_line_push(UndoCheck& check, const fs::path& path, const std::optional<std::string>& reason) {
  if (!reason) return;
  std::string shown;
  if (path == check.project) shown = "the project folder";
  else if (inside(path, check.project)) shown = path.lexically_relative(check.project).string();
  else shown = path.string();
  check.lines.push_back(to_valid_utf8(shown) + ": " + *reason);
}

void scan_command_for_undo(UndoCheck& check, std::string_view command, int depth) {
  for (const auto& cmd : read_shell_commands(command)) {
    for (const auto& e : command_effects(cmd)) {
      if (auto* o = std::get_if<Overwrites>(&e)) undo_scan_words(check, o->paths);
      else if (auto* m = std::get_if<MovesOrCopies>(&e)) moves_or_copies(check, *m);
      else if (auto* f = std::get_if<FindDeletes>(&e)) {
        if (f->start_paths.empty()) undo_line_push(check, check.project, path_undo_reason(check.store, check.project));
        else undo_scan_words(check, f->start_paths);
      } else if (auto* c = std::get_if<CantTell>(&e)) check.lines.push_back(c->text + ": " + kCantTell);
      else if (auto* n = std::get_if<NestedScript>(&e)) {
        if (depth < 4) scan_command_for_undo(check, n->text, depth + 1);
      } else git_effects(check, e);
    }
  }
}

}  // namespace tovrin::tools
