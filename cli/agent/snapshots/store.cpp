#include "cli/agent/snapshots/store.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encodings.hpp"
#include "base/hex_prefix.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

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
                    std::size_t& next, std::vector<Result<std::string>>& out) {
  while (next < commands.size()) {
    const std::size_t k = next++;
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

// The large files git would take: every file it lists as tracked by the store or
// not ignored, judged by the project's .gitignore files and git's global excludes.
Result<std::vector<std::string>> large_files(const CheckpointStore& s) {
  auto listed = checkpoint_git(s, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < listed->size()) {
    std::size_t end = listed->find('\0', start);
    if (end == std::string::npos) end = listed->size();
    std::string rel = listed->substr(start, end - start);
    start = end + 1;
    if (rel.empty()) continue;
    struct stat st {};
    if (::lstat((s.project / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::uintmax_t(st.st_size) > kCheckpointLargeFile) out.push_back(std::move(rel));
  }
  return out;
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
  std::size_t next = 0;
  const std::size_t lanes = std::min(std::max<std::size_t>(at_once, 1), commands.size());
  for (std::size_t k = 0; k < lanes; ++k)
    boost::asio::co_spawn(io, git_lane(s, commands, next, out), [](std::exception_ptr) {});
  io.run();
  return out;
}

Result<CheckpointStore> checkpoint_store_open(const fs::path& snapshots, const fs::path& project) {
  std::error_code ec;
  fs::path canonical = fs::canonical(project, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(ec.message()));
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
  if (!init) return std::unexpected(init.error());
  if (init->timed_out || init->status.signal != 0 || init->status.code != 0)
    return fail("git couldn't make the snapshot store");
  fs::path objects = canonical / ".git" / "objects";
  if (fs::is_directory(fs::symlink_status(canonical / ".git", ec)) && fs::is_directory(objects, ec)) {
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
  // Judge sizes against the project's own ignore rules only: last snapshot's list goes first.
  if (Status w = files::write_private_file(s.store / "info" / "exclude", ""); !w) return std::unexpected(w.error());
  auto large = large_files(s);
  if (!large) return std::unexpected(large.error());
  std::string lines;
  std::string unlisted;  // names an exclude line can't hold: taken out of the index instead
  for (const std::string& rel : *large) {
    if (has_control(rel)) unlisted += rel + '\0';
    else lines += checkpoint_exclude_line(rel);
  }
  if (Status w = files::write_private_file(s.store / "info" / "exclude", lines); !w) return std::unexpected(w.error());
  if (auto r = checkpoint_git(s, {"add", "--all", "--", "."}); !r) return std::unexpected(r.error());
  auto ignored = checkpoint_git(s, {"ls-files", "-z", "--cached", "--ignored", "--exclude-standard"});
  if (!ignored) return std::unexpected(ignored.error());
  std::string remove = *ignored + unlisted;
  if (!remove.empty())
    if (auto r = checkpoint_git(s, {"update-index", "--force-remove", "-z", "--stdin"}, remove); !r)
      return std::unexpected(r.error());
  auto tree = checkpoint_git(s, {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  return std::string(trim_white_space(to_valid_utf8(*tree)));
}

}  // namespace tovrin::agent
