#include "cli/agent/snapshots/store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encodings.hpp"
#include "base/hex_prefix.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/snapshots/index_tree.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

// git gets this long for one command of the store; a project large enough to need
// more is better left without a checkpoint than holding the task up.
constexpr auto kGitLimit = std::chrono::minutes(5);

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// Runs git to its end on a private event loop of this thread: the store's
// operations are synchronous and their callers run them off the async threads.
RunLimits git_limits(const fs::path& cwd) {
  RunLimits limits;
  limits.cwd = cwd;
  limits.timeout = kGitLimit;
  limits.output_cap = std::size_t(1) << 30;
  return limits;
}

Result<RunOutput> run_git(std::vector<std::string> args, Environment env, const fs::path& cwd,
                          std::optional<std::string> stdin_bytes) {
  boost::asio::io_context io;
  std::optional<Result<RunOutput>> out;
  const RunLimits limits = git_limits(cwd);
  boost::asio::co_spawn(io, run_to_end("git", std::move(args), std::move(env), std::move(stdin_bytes), limits),
                        [&out](std::exception_ptr e, Result<RunOutput> r) {
                          if (e) out.emplace(fail("running git"));
                          else out.emplace(std::move(r));
                        });
  io.run();
  if (!out) return fail("running git");
  return std::move(*out);
}

Environment git_environment() {
  Environment env = current_environment();
  env.erase("GIT_DIR");
  env.erase("GIT_WORK_TREE");
  env.erase("GIT_INDEX_FILE");
  env["GIT_OPTIONAL_LOCKS"] = "0";  // reading commands leave the store's index alone
  return env;
}

// What one git command of the store gave: its output, or why it failed.
Result<std::string> git_outcome(const std::vector<std::string>& args, Result<RunOutput> ran) {
  if (!ran) return std::unexpected(ran.error().context("running git"));
  std::string sub = args.empty() ? "" : args.front();
  if (ran->timed_out) return fail("git " + sub + ": it didn't finish within 5 minutes");
  if (ran->status.signal != 0 || ran->status.code != 0)
    return fail("git " + sub + ": " + std::string(trim_white_space(to_valid_utf8(ran->err.bytes))));
  return std::move(ran->out.bytes);
}

// One lane of checkpoint_git_together: takes the next command until none is left.
Task<void> git_lane(const CheckpointStore& s, const std::vector<std::vector<std::string>>& commands,
                    std::atomic<std::size_t>& next, std::vector<Result<std::string>>& out) {
  for (;;) {
    const std::size_t k = next++;
    if (k >= commands.size()) break;
    CheckpointGitCommand c = checkpoint_git_command(s, commands[k]);
    auto ran = co_await run_to_end("git", std::move(c.args), std::move(c.env), std::nullopt, git_limits(c.cwd));
    out[k] = git_outcome(commands[k], std::move(ran));
  }
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The project's files a snapshot may take, each regular one with its size: the
// walk keeps what the project's .gitignore files and git's global excludes file
// keep (hidden files too, links not followed, never `.git`), and reads neither
// `.ignore` files, nor ignore files above the project, nor .git/info/exclude.
// It runs in this process: a git listing would be one more git run before the
// add on every snapshot.
struct StoreListedFile {
  std::string path;
  std::uintmax_t size = 0;
};

std::vector<StoreListedFile> store_listed_files(const CheckpointStore& s) {
  tools::WalkOptions options;
  options.include_hidden = true;
  options.read_dot_ignore = false;
  options.read_parent_ignores = false;
  options.read_repo_exclude = false;
  std::vector<StoreListedFile> out;
  tools::walk(s.project, options, [&](const tools::WalkEntry& entry) {
    if (entry.is_dir || entry.is_symlink) return;
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path rel = entry.path.lexically_relative(s.project);
    if (rel.empty() || *rel.begin() == "..") return;
    out.push_back({rel.native(), std::uintmax_t(st.st_size)});
  });
  return out;
}

fs::path store_index_path(const CheckpointStore& s) { return s.index ? *s.index : s.store / "index"; }

// A first snapshot of many files: their objects are written ahead of `git add` by
// several `git hash-object -w --stdin-paths` at once, each over a share of the
// files' bytes, so the add finds each object there and only hashes the file
// (git writes an object it already has no second time). One git writes one object
// after another: compressing and writing is most of a large tree's first add.
// The add still decides what the snapshot holds; an object written ahead that it
// doesn't take (a name hash-object reads otherwise) is only an unused object.
constexpr std::size_t kAheadFilesLeast = 256;
constexpr std::size_t kAheadFilesPerRun = 128;
constexpr std::size_t kAheadRunsMost = 8;

Task<void> ahead_lane(const CheckpointStore& s, const std::vector<std::string>& inputs, std::size_t& next) {
  while (next < inputs.size()) {
    const std::size_t k = next++;
    CheckpointGitCommand c = checkpoint_git_command(s, {"hash-object", "-w", "--stdin-paths"});
    RunLimits limits = git_limits(c.cwd);
    limits.output_cap = std::size_t(1) << 16;  // the ids are not needed
    (void)co_await run_to_end("git", std::move(c.args), std::move(c.env), inputs[k], limits);
  }
}

void write_objects_ahead(const CheckpointStore& s, const std::vector<StoreListedFile>& files) {
  // A file costs its bytes and, for its opening and its object file's making, as
  // much as 16 KiB more.
  constexpr std::uintmax_t kFileCost = 16 * 1024;
  std::vector<const StoreListedFile*> taken;
  std::uintmax_t bytes = 0;
  for (const StoreListedFile& f : files) {
    // hash-object reads one name a line and unquotes one that starts with a quote.
    if (f.size > kCheckpointLargeFile || f.path.starts_with('"') || has_control(f.path)) continue;
    taken.push_back(&f);
    bytes += f.size + kFileCost;
  }
  if (taken.size() < kAheadFilesLeast) return;
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t runs = std::clamp<std::size_t>(
      std::min<std::size_t>(cores == 0 ? 1 : cores, taken.size() / kAheadFilesPerRun), 1, kAheadRunsMost);
  std::vector<std::string> inputs(runs);
  const std::uintmax_t share = bytes / runs + 1;
  std::uintmax_t so_far = 0;
  for (const StoreListedFile* f : taken) {
    const std::size_t k = std::min<std::size_t>(runs - 1, so_far / share);
    inputs[k] += f->path;
    inputs[k] += '\n';
    so_far += f->size + kFileCost;
  }
  boost::asio::io_context io;
  std::size_t next = 0;
  for (std::size_t k = 0; k < runs; ++k) boost::asio::co_spawn(io, ahead_lane(s, inputs, next), [](std::exception_ptr) {});
  io.run();
}

// Whether the project's own index can stand for the store's first one: the store
// borrows the project's objects, and the project's git reads its files as the
// store's git does (no filters, line-end conversion, split or sparse index, other
// hash, attributes of its own). Its entries' file times then tell the
// store's `git add` which files are as the project's git last read them.
bool project_index_fits(const CheckpointStore& s) {
  const fs::path dot_git = s.project / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::lstat((dot_git / "index").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto alternates = files::read_file_if_exists(s.store / "objects" / "info" / "alternates");
  if (!alternates || !*alternates || **alternates != path_text(dot_git / "objects") + "\n") return false;
  auto attributes = files::read_file_if_exists(dot_git / "info" / "attributes");
  if (!attributes || (*attributes && !trim_white_space(**attributes).empty())) return false;
  // The settings as the project's git reads them (its own, the user's, the system's).
  auto names = run_git({"config", "--list", "-z"}, git_environment(), s.project, std::nullopt);
  if (!names || names->timed_out || names->status.code != 0 || names->status.signal != 0) return false;
  // What `git init` writes is as the store's git reads files; any other setting of
  // how files are read or of the index keeps the project's index out.
  const std::string& list = names->out.bytes;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    const std::string_view entry(list.data() + at, end - at);
    at = end + 1;
    const std::size_t cut = entry.find('\n');
    const std::string name = ascii_lower(entry.substr(0, cut));
    const std::string value = cut == std::string_view::npos ? "" : ascii_lower(entry.substr(cut + 1));
    if (name == "core.filemode" || name == "core.symlinks") {
      if (value != "true") return false;
    } else if (name == "core.ignorecase") {
      if (value != "false") return false;
    } else if (name.starts_with("filter.") || name.starts_with("extensions.") ||
               name == "core.autocrlf" || name == "core.eol" || name == "core.safecrlf" ||
               name == "core.splitindex" || name == "core.sparsecheckout" || name == "core.sparsecheckoutcone" ||
               name == "index.sparse" || name == "core.trustctime" || name == "core.checkstat" ||
               name == "core.attributesfile" || name == "core.worktree" || name == "core.bigfilethreshold") {
      return false;
    }
  }
  return true;
}

// Makes the project's index the store's first one, with the file's own times (git
// judges an entry written in the same moment as its index by them), and keeps it
// only when every entry is a plain one: none unmerged, none git is told to pass
// over (skip-worktree, assume-unchanged).
bool index_seeded(const CheckpointStore& s) {
  if (!project_index_fits(s)) return false;
  const fs::path from = s.project / ".git" / "index", to = store_index_path(s);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  auto bytes = files::read_file_nofollow(from, std::size_t{1} << 30);
  if (!bytes || !files::write_private_file(to, *bytes)) return false;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  std::error_code ec;
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    fs::remove(to, ec);
    return false;
  }
  auto tags = checkpoint_git(s, {"ls-files", "-v", "-z"});
  bool plain = bool(tags);
  for (std::size_t at = 0; plain && tags && at < tags->size();) {
    plain = (*tags)[at] == 'H';
    const std::size_t end = tags->find('\0', at);
    at = end == std::string::npos ? tags->size() : end + 1;
  }
  if (!plain) fs::remove(to, ec);
  return plain;
}

// One snapshot with the store's index as it is.
// Writes the store's exclude file unless it holds `lines` already (a missing file
// holds none): a synced write costs most on a busy disk, and most snapshots list
// no large file.
Status store_exclude_write(const CheckpointStore& s, const std::string& lines) {
  const fs::path path = s.store / "info" / "exclude";
  auto now = files::read_file_if_exists(path);
  if (now && (*now ? **now == lines : lines.empty())) return {};
  return files::write_private_file(path, lines);
}

Result<std::string> snapshot_tree_once(const CheckpointStore& s, bool first) {
  const std::vector<StoreListedFile> listed = store_listed_files(s);
  std::string lines;
  std::string unlisted;  // names an exclude line can't hold: taken out of the index instead
  for (const StoreListedFile& f : listed) {
    if (f.size <= kCheckpointLargeFile) continue;
    if (has_control(f.path)) unlisted += f.path + '\0';
    else lines += checkpoint_exclude_line(f.path);
  }
  if (Status w = store_exclude_write(s, lines); !w) return std::unexpected(w.error());
  if (first) write_objects_ahead(s, listed);
  // The listing of ignored entries runs beside the add: it reads the index from
  // before the add or after it, and both name the same entries but for those the
  // add took out for their files being gone, whose removal below is then nothing
  // (the add takes in no ignored file, and the listing reads no file).
  std::vector<Result<std::string>> ran = checkpoint_git_together(
      s, {{"add", "--all", "--", "."}, {"ls-files", "-z", "--cached", "--ignored", "--exclude-standard"}}, 2);
  if (!ran[0]) return std::unexpected(ran[0].error());
  if (!ran[1]) return std::unexpected(ran[1].error());
  std::string remove = *ran[1] + unlisted;
  if (!remove.empty())
    if (auto r = checkpoint_git(s, {"update-index", "--force-remove", "-z", "--stdin"}, remove); !r)
      return std::unexpected(r.error());
  // The tree is made here from the index (git's own start is most of what a
  // `write-tree` costs); an index this reader leaves to git goes to git.
  if (std::optional<std::string> made = index_tree_write(store_index_path(s), s.store / "objects")) return *made;
  auto tree = checkpoint_git(s, {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  return std::string(trim_white_space(to_valid_utf8(*tree)));
}

}  // namespace

std::string checkpoint_store_key(std::string_view path) {
  std::string text = to_valid_utf8(path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex_lower_first_bytes(digest, 8);
}

std::string checkpoint_exclude_line(std::string_view relative) {
  std::string escaped;
  for (char c : to_valid_utf8(relative)) {
    if (c == '!' || c == '#' || c == '*' || c == '?' || c == '[' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  if (escaped.ends_with(' ')) escaped.insert(escaped.size() - 1, "\\");
  return "/" + escaped + "\n";
}

CheckpointGitCommand checkpoint_git_command(const CheckpointStore& s, const std::vector<std::string>& args) {
  CheckpointGitCommand c;
  c.args = {"--git-dir=" + path_text(s.store), "--work-tree=" + path_text(s.project), "-c", "core.quotepath=false",
            "-c", "core.fsmonitor=false"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = git_environment();
  if (s.index) c.env["GIT_INDEX_FILE"] = s.index->string();
  c.cwd = s.project;
  return c;
}

Result<std::string> checkpoint_git(const CheckpointStore& s, const std::vector<std::string>& args,
                                   std::optional<std::string> stdin_bytes) {
  CheckpointGitCommand c = checkpoint_git_command(s, args);
  return git_outcome(args, run_git(std::move(c.args), std::move(c.env), c.cwd, std::move(stdin_bytes)));
}

std::vector<Result<std::string>> checkpoint_git_together(const CheckpointStore& s,
                                                         const std::vector<std::vector<std::string>>& commands,
                                                         std::size_t at_once) {
  std::vector<Result<std::string>> out;
  out.reserve(commands.size());
  for (std::size_t k = 0; k < commands.size(); ++k) out.push_back(fail("running git"));  // until its lane runs it
  boost::asio::io_context io;
  std::atomic<std::size_t> next = 0;
  const std::size_t lanes = std::min(std::max<std::size_t>(at_once, 1), commands.size());
  for (std::size_t k = 0; k < lanes; ++k)
    boost::asio::co_spawn(io, git_lane(s, commands, next, out), [](std::exception_ptr) {});
  // Every lane runs on a thread of its own: starting a program costs a good part
  // of a millisecond in a process this size, and on one thread the lanes' programs
  // would start one after another. A thread that can't be had leaves its lane to
  // the others.
  std::vector<std::jthread> beside;
  for (std::size_t k = 1; k < lanes; ++k) {
    try {
      beside.emplace_back([&io] { io.run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  io.run();
  beside.clear();
  return out;
}

Result<CheckpointStore> checkpoint_store_open(const fs::path& snapshots, const fs::path& project) {
  std::error_code ec;
  fs::path canonical = fs::canonical(project, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  CheckpointStore s{snapshots / checkpoint_store_key(canonical.native()), canonical, std::nullopt};
  struct stat st {};
  if (::stat((s.store / "HEAD").c_str(), &st) == 0) return s;
  fs::create_directories(s.store, ec);
  if (ec) return fail(ec.message());
  ::chmod(s.store.c_str(), 0700);
  Environment env = current_environment();
  env.erase("GIT_DIR");
  env.erase("GIT_WORK_TREE");
  auto init = run_git({"init", "--bare", "-q", s.store.string()}, std::move(env), snapshots, std::nullopt);
  if (!init) return std::unexpected(init.error().context("running git"));
  if (init->timed_out || init->status.signal != 0 || init->status.code != 0)
    return fail("git couldn't make the snapshot store");
  // git's template exclude file holds only comments: without it the first
  // snapshot finds the file as it wants it and writes nothing.
  fs::remove(s.store / "info" / "exclude", ec);
  fs::path objects = canonical / ".git" / "objects";
  // A .git that is a link to a git folder lends its objects too; one that is a
  // file (a worktree's, a submodule's) has no objects folder beneath it.
  if (fs::is_directory(objects, ec)) {
    fs::create_directories(s.store / "objects" / "info", ec);
    if (ec) return fail(ec.message());
    if (Status w = files::write_private_file(s.store / "objects" / "info" / "alternates", path_text(objects) + "\n"); !w)
      return std::unexpected(w.error());
  }
  for (auto [key, value] : {std::pair{"core.autocrlf", "false"}, std::pair{"gc.auto", "0"}})
    if (auto r = checkpoint_git(s, {"config", key, value}); !r) return std::unexpected(r.error());
  return s;
}

Result<std::string> checkpoint_snapshot_tree(const CheckpointStore& s) {
  std::error_code ec;
  fs::create_directories(s.store / "info", ec);
  if (ec) return fail(ec.message());
  struct stat st {};
  const bool first = ::lstat(store_index_path(s).c_str(), &st) != 0;
  // A first snapshot of files the project's git has read starts from its index, so
  // only what changed since is read again; should git refuse that index after
  // all, the snapshot is made again from nothing.
  if (first && index_seeded(s)) {
    if (auto tree = snapshot_tree_once(s, false)) return tree;
    fs::remove(store_index_path(s), ec);
  }
  return snapshot_tree_once(s, first);
}

}  // namespace tovrin::agent
