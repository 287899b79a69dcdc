// Making, finding and removing a task's own git worktree.
#include "cli/agent/worktrees/worktrees.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/tools/git_run.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

// `git worktree add` checks out the whole project; a big one takes a while.
constexpr std::chrono::milliseconds kWorktreeGitLimit{300'000};

std::optional<std::string> env_set(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string shown(const fs::path& p) { return to_valid_utf8(p.native()); }

std::string first_word(const std::vector<std::string>& args) { return args.empty() ? "" : args.front(); }

// The canonical project, moved to its main folder when it is one of our worktrees.
Result<fs::path> main_of(const fs::path& project) {
  std::error_code ec;
  fs::path made = fs::canonical(project, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("reading " + shown(project)));
  if (auto main = worktree_main_folder(made)) return *main;
  return made;
}

bool can_stat(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

bool branch_exists(const fs::path& main, const std::string& branch, std::string* commit = nullptr) {
  auto out = git_output(main, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
  if (!out) return false;
  if (commit) *commit = std::string(trim_white_space(*out));
  return true;
}

const char* kind_word(WorktreeKind k) { return k == WorktreeKind::attempt ? "attempt" : "task"; }

// The project's uncommitted state, laid into a fresh detached worktree.
Status copy_uncommitted(const fs::path& main, const fs::path& into) {
  auto listed = TOVRIN_TRY(git_output(
      main, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames", "--ignore-submodules=all"}));
  std::size_t at = 0;
  while (at < listed.size()) {
    std::size_t end = listed.find('\0', at);
    if (end == std::string::npos) end = listed.size();
    std::string entry = listed.substr(at, end - at);
    at = end + 1;
    if (entry.size() < 4) continue;
    const std::string rel = entry.substr(3);
    const fs::path from = main / rel, to = into / rel;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec || !fs::exists(st)) {
      fs::remove(to, ec);
      continue;
    }
    if (fs::is_directory(st)) continue;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    fs::remove(to, ec);
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(from, ec);
      if (ec) return fail(Error::from_errno(ec.value()));
      fs::create_symlink(target, to, ec);
      if (ec) return fail(Error::from_errno(ec.value()));
      continue;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, fs::status(from, ec).permissions(), ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("copying {} into the worktree", rel)));
  }
  std::error_code ec;
  if (fs::is_directory(main / "node_modules", ec) && !can_stat(into / "node_modules") &&
      !fs::is_symlink(fs::symlink_status(into / "node_modules", ec))) {
    // Only a copy that shares blocks is worth making; a full copy of it never is.
    auto copied = tools::run_program_quiet(
        "cp", {"-R", "--reflink=always", (main / "node_modules").string(), (into / "node_modules").string()},
        std::nullopt, tools::ChildLimits{kWorktreeGitLimit, {}});
    if (copied && (copied->by_signal || copied->status != 0)) fs::remove_all(into / "node_modules", ec);
    if (!copied) fs::remove_all(into / "node_modules", ec);
  }
  return {};
}

}  // namespace

std::optional<fs::path> worktrees_root() {
  if (auto v = env_set("TOVRIN_WORKTREES")) return fs::path(*v);
  if (auto v = env_set("XDG_DATA_HOME")) return fs::path(*v) / "tovrin" / "worktrees";
  if (auto v = env_set("HOME")) return fs::path(*v) / ".local" / "share" / "tovrin" / "worktrees";
  return std::nullopt;
}

Result<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args,
                               const std::function<bool()>& stopped) {
  std::vector<std::string> all = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                  "-c", "core.quotepath=false"};
  all.insert(all.end(), args.begin(), args.end());
  std::optional<tools::GitRun> run = tools::run_git(folder, all, tools::ChildLimits{kWorktreeGitLimit, stopped});
  if (!run) return fail(Error::from_errno(errno).context("running git"));
  if (run->by_signal || run->status != 0)
    return fail(fmt::format("git {}: {}", first_word(args), trim_white_space(to_valid_utf8(run->err))));
  return std::move(run->out);
}

std::optional<fs::path> worktree_linked_gitdir(const fs::path& folder) {
  const fs::path dotgit = folder / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(dotgit, ec))) return std::nullopt;
  auto text = files::read_file(dotgit, 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  fs::path gitdir = fs::canonical(folder / std::string(trim_white_space(line.substr(7))), ec);
  if (ec) return std::nullopt;
  auto back = files::read_file(gitdir / "gitdir", 64 * 1024);
  if (!back) return std::nullopt;
  const fs::path there = fs::canonical(gitdir / std::string(trim_white_space(*back)), ec);
  if (ec) return std::nullopt;
  const fs::path here = fs::canonical(dotgit, ec);
  if (ec || here != there) return std::nullopt;
  return gitdir;
}

std::string worktree_note_text(const WorktreeNote& n) {
  nlohmann::ordered_json j;
  j["project"] = n.project;
  j["name"] = n.name;
  j["kind"] = kind_word(n.kind);
  j["base"] = n.base;
  j["owner"] = n.owner ? nlohmann::ordered_json(*n.owner) : nlohmann::ordered_json(nullptr);
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WorktreeNote> worktree_note_parse(std::string_view text) {
  // The note is a state file of this program's: a repeated key makes it unreadable.
  Result<json::Json> parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  WorktreeNote n;
  for (auto [key, into] : {std::pair{"project", &n.project}, {"name", &n.name}, {"base", &n.base}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *into = it->get<std::string>();
  }
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return std::nullopt;
  if (*kind == "task") n.kind = WorktreeKind::task;
  else if (*kind == "attempt") n.kind = WorktreeKind::attempt;
  else return std::nullopt;
  auto owner = j.find("owner");
  if (owner != j.end() && !owner->is_null()) {
    if (!owner->is_number_integer()) return std::nullopt;
    n.owner = owner->get<long long>();
  }
  return n;
}

std::optional<WorktreeNote> worktree_note_read(const fs::path& gitdir) {
  auto text = files::read_file(gitdir / "tovrin", 64 * 1024);
  if (!text) return std::nullopt;
  return worktree_note_parse(*text);
}

std::optional<fs::path> worktree_main_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path made = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto gitdir = worktree_linked_gitdir(made);
  if (!gitdir) return std::nullopt;
  auto note = worktree_note_read(*gitdir);
  if (!note) return std::nullopt;
  auto common_text = files::read_file(*gitdir / "commondir", 64 * 1024);
  if (!common_text) return std::nullopt;
  const fs::path common = fs::canonical(*gitdir / std::string(trim_white_space(*common_text)), ec);
  if (ec || gitdir->parent_path() != common / "worktrees" || common.filename() != ".git") return std::nullopt;
  const fs::path main = common.parent_path();
  if (fs::path(note->project) != main || !fs::is_directory(fs::symlink_status(main / ".git", ec))) return std::nullopt;
  return main;
}

Result<std::string> worktree_check_repo(const fs::path& project) {
  auto inside = git_output(project, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || trim_white_space(to_valid_utf8(*inside)) != "true")
    return fail(fmt::format("{} isn't a git repository: worktrees need one (git init, then a first commit)",
                            shown(project)));
  auto head = git_output(project, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!head)
    return fail(fmt::format("{} has no commit yet: worktrees start from one (git commit makes the first)",
                            shown(project)));
  return std::string(trim_white_space(to_valid_utf8(*head)));
}

std::string worktree_folder_label(const fs::path& canonical_project) {
  const std::string last = to_valid_utf8(canonical_project.filename().native());
  if (last.empty()) return "project";
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    if (c < 0x80) {
      const bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One character of several bytes gives one hyphen (the text is valid UTF-8).
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    out += '-';
    i += len;
  }
  return out;
}

Result<fs::path> worktree_project_dir(const fs::path& root, const fs::path& project) {
  std::error_code ec;
  const fs::path made = fs::canonical(project, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("reading " + shown(project)));
  const std::string key = TOVRIN_TRY(folder_key_hex16(made));
  return root / (worktree_folder_label(made) + "-" + key);
}

std::optional<std::string> worktree_name_refusal(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 60 && name.front() != '-' && name.front() != '.' &&
            !name.ends_with(".lock") && name.find("..") == std::string_view::npos;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-' &&
        c != '.' && c != '_')
      ok = false;
  if (ok) return std::nullopt;
  return fmt::format(
      "a worktree's name is letters, digits, dots, dashes and underscores, up to 60, starting with a letter or "
      "digit: {} isn't",
      quoted_word(name));
}

Result<std::vector<Worktree>> worktree_list(const fs::path& project) {
  const fs::path main = TOVRIN_TRY(main_of(project));
  const std::string text = to_valid_utf8(TOVRIN_TRY(git_output(main, {"worktree", "list", "--porcelain"})));
  std::vector<Worktree> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    std::string_view block(text.data() + at, end - at);
    at = end + 2;
    std::optional<std::string> path, branch;
    bool held = false;
    while (!block.empty()) {
      std::size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!path && line.size() > 8 && line.starts_with("worktree ")) path = std::string(line.substr(9));
      if (!branch && line.size() >= 18 && line.starts_with("branch refs/heads/")) branch = std::string(line.substr(18));
      if (line == "locked" || line.starts_with("locked ")) held = true;
    }
    if (!path) continue;
    auto gitdir = worktree_linked_gitdir(*path);
    if (!gitdir) continue;
    auto note = worktree_note_read(*gitdir);
    if (!note) continue;
    std::error_code ec;
    fs::path folder = fs::canonical(*path, ec);
    if (ec || fs::path(note->project) != main) continue;
    if (branch && branch->empty()) branch.reset();
    out.push_back(Worktree{note->name, std::move(folder), main, note->base, branch, note->kind, held});
  }
  return out;
}

Result<std::optional<Worktree>> worktree_find(const fs::path& project, std::string_view name) {
  for (Worktree& w : TOVRIN_TRY(worktree_list(project)))
    if (w.name == name) return std::optional<Worktree>(std::move(w));
  return std::optional<Worktree>();
}

Result<std::string> worktree_free_name(const fs::path& root, const fs::path& project) {
  const fs::path main = TOVRIN_TRY(main_of(project));
  TOVRIN_TRY(worktree_check_repo(main));
  const std::vector<Worktree> listed = TOVRIN_TRY(worktree_list(main));
  const fs::path dir = TOVRIN_TRY(worktree_project_dir(root, main));
  for (unsigned n = 1;; ++n) {
    const std::string name = "task-" + std::to_string(n);
    bool taken = false;
    for (const Worktree& w : listed) taken = taken || w.name == name;
    if (taken || can_stat(dir / name) || branch_exists(main, "tovrin/" + name)) continue;
    return name;
  }
}

Result<Worktree> worktree_create(const fs::path& root, const fs::path& project, std::string_view name_view,
                                 bool detach, WorktreeKind kind) {
  const fs::path main = TOVRIN_TRY(main_of(project));
  const std::string name(name_view);
  if (auto refusal = worktree_name_refusal(name)) return fail(*refusal);
  std::string base = TOVRIN_TRY(worktree_check_repo(main));
  const fs::path dir = TOVRIN_TRY(worktree_project_dir(root, main));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("making " + shown(dir)));
  const fs::path path = dir / name;
  if (can_stat(path)) return fail(fmt::format("a worktree named {} is there already, at {}", name, shown(path)));
  std::optional<std::string> branch;
  std::vector<std::string> args = {"worktree", "add", "--quiet"};
  if (detach) {
    args.insert(args.end(), {"--detach", shown(path), base});
  } else {
    branch = "tovrin/" + name;
    std::string commit;
    if (branch_exists(main, *branch, &commit)) {
      args.insert(args.end(), {shown(path), *branch});
      base = commit;
    } else {
      args.insert(args.end(), {"-b", *branch, shown(path), base});
    }
  }
  if (auto added = git_output(main, args); !added)
    return fail(std::move(added).error().context("git couldn't make the worktree"));
  const fs::path folder = fs::canonical(path, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  Worktree made{name, folder, main, base, branch, kind};
  auto undo = [&](Error e) -> Result<Worktree> {
    (void)worktree_remove(root, made);
    return fail(std::move(e));
  };
  auto gitdir = worktree_linked_gitdir(folder);
  if (!gitdir) return undo(Error("git left no folder for the worktree"));
  WorktreeNote note{shown(main), name, kind, base, std::nullopt};
  if (kind == WorktreeKind::attempt) note.owner = static_cast<long long>(::getpid());
  if (Status wrote = files::write_private_file(*gitdir / "tovrin", worktree_note_text(note)); !wrote)
    return undo(std::move(wrote).error());
  if (detach)
    if (Status copied = copy_uncommitted(main, folder); !copied) return undo(std::move(copied).error());
  return made;
}

Status worktree_remove(const fs::path& root, const Worktree& w) {
  // Only a real folder beneath the worktrees folder, reached without a link on the way.
  std::error_code ec;
  const fs::path canon_root = fs::canonical(root, ec);
  const fs::path rel = w.folder.lexically_normal().lexically_relative(canon_root);
  bool beneath = !ec && !rel.empty() && *rel.begin() != ".." && rel != ".";
  if (beneath) {
    fs::path at = canon_root;
    for (const fs::path& part : rel) {
      at /= part;
      if (!fs::is_directory(fs::symlink_status(at, ec)) || ec) beneath = false;
    }
  }
  if (!beneath)
    return fail(fmt::format("{} isn't a worktree folder beneath {}, so it stays", shown(w.folder), shown(root)));
  auto removed = git_output(w.project, {"worktree", "remove", "--force", shown(w.folder)});
  if (!removed) {
    // git wouldn't remove it (a broken or locked worktree): the folder goes all
    // the same, with its whole copy of the project, and git forgets it.
    std::error_code gone;
    fs::remove_all(w.folder, gone);
    if (auto pruned = git_output(w.project, {"worktree", "prune"}); !pruned) return fail(std::move(pruned).error());
  }
  std::string commit;
  if (w.branch && branch_exists(w.project, *w.branch, &commit) && commit == w.base)
    (void)git_output(w.project, {"branch", "-D", *w.branch});
  return {};
}

}  // namespace tovrin::agent
