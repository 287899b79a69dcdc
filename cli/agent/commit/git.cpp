// git for commits and pull requests, through the tools' git runner.
#include "cli/agent/commit/git.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/text.hpp"
#include "cli/agent/tools/git_run.hpp"

namespace tovrin::agent::commit {
namespace {

// A commit runs the person's hooks, which may take a while; a git that waits
// longer than this for anything is given up.
constexpr std::chrono::milliseconds kGitLimit{120'000};

}  // namespace

std::string git_subcommand(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (!a.starts_with('-') && a.find('=') == std::string::npos) return a;
  return "";
}

Result<std::string> git_in_folder(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const std::function<bool()>& stopped) {
  // The monitor is a program git would start on the repository's say; the
  // person's own hooks are the caller's choice, in `args`.
  std::vector<std::string> all = {"-c", "core.fsmonitor=false"};
  all.insert(all.end(), args.begin(), args.end());
  std::optional<tools::GitRun> run = tools::run_git(folder, all, tools::ChildLimits{kGitLimit, stopped});
  if (!run) {
    // The system's words for why: git missing, the folder gone, the time limit, the stop.
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(Error::from_errno(err).context("running git"));
  }
  if (run->by_signal || run->status != 0)
    return fail(fmt::format("git {}: {}", git_subcommand(args), trim_white_space(to_valid_utf8(run->err))));
  return to_valid_utf8(run->out);
}

std::optional<std::string> git_output_trimmed(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                              const std::function<bool()>& stopped) {
  Result<std::string> out = git_in_folder(folder, args, stopped);
  if (!out) return std::nullopt;
  return std::string(trim_white_space(*out));
}

}  // namespace tovrin::agent::commit
