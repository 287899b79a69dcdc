// The pull request's plan from git and the task, and its draft file.
#include "cli/agent/commit/pull_request.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/commit/git.hpp"
#include "cli/agent/turn/record.hpp"

namespace tovrin::agent::commit {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kGitHub = "github.com";

// Every git of the plan ends with the person's stop (`stopped`, none when empty).
using Stopped = std::function<bool()>;

std::optional<std::string> ask(const fs::path& folder, std::vector<std::string> args, const Stopped& stopped) {
  return git_output_trimmed(folder, args, stopped);
}
bool succeeds(const fs::path& folder, std::vector<std::string> args, const Stopped& stopped) {
  return git_output_trimmed(folder, args, stopped).has_value();
}

std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view l : text_lines(text))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

std::optional<std::string> choose_remote(const fs::path& folder, const std::string& branch, const Stopped& stopped) {
  const std::optional<std::string> listed = ask(folder, {"remote"}, stopped);
  const std::vector<std::string> remotes = listed ? nonempty_lines(*listed) : std::vector<std::string>{};
  const auto is_remote = [&](std::string_view r) { return std::find(remotes.begin(), remotes.end(), r) != remotes.end(); };
  if (auto configured = ask(folder, {"config", "--get", "branch." + branch + ".remote"}, stopped);
      configured && is_remote(*configured))
    return configured;
  if (is_remote("origin")) return "origin";
  if (remotes.size() == 1) return remotes.front();
  return std::nullopt;
}

std::string choose_base(const fs::path& folder, const std::optional<std::string>& remote, const Stopped& stopped) {
  if (remote) {
    const std::string& r = *remote;
    if (auto head = ask(folder, {"symbolic-ref", "--short", "refs/remotes/" + r + "/HEAD"}, stopped);
        head && head->starts_with(r + "/"))
      return head->substr(r.size() + 1);
    if (succeeds(folder, {"rev-parse", "--verify", "--quiet", "refs/remotes/" + r + "/main"}, stopped)) return "main";
    if (succeeds(folder, {"rev-parse", "--verify", "--quiet", "refs/remotes/" + r + "/master"}, stopped)) return "master";
  }
  if (succeeds(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/main"}, stopped)) return "main";
  if (succeeds(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/master"}, stopped)) return "master";
  return "main";
}

std::string plan_title(const std::string& line, const PrFacts& facts, const PrPlan& plan) {
  if (plan.commits.size() == 1) return plan.commits.front().subject;
  if (!line.empty()) return commit_message_build(line);
  if (!trim_white_space(facts.name).empty()) return commit_message_build(facts.name);
  std::string spaced = plan.branch;
  for (char& c : spaced)
    if (c == '-' || c == '_' || c == '/') c = ' ';
  return commit_message_build(spaced);
}

std::string plan_body(const std::string& line, const PrFacts& facts, const PrPlan& plan) {
  std::string body;
  if (!line.empty()) body += fmt::format("The task: {}\n\n", first_chars(line, 300));
  for (const PrCommit& c : plan.commits) body += fmt::format("- {} {}\n", c.hash, c.subject);
  if (facts.steps != 0)
    body += fmt::format("\nMade with tovrin code: {} {}, {} credits, {}.\n", facts.steps, facts.steps == 1 ? "step" : "steps",
                        credits_three_places(facts.spent_micro_credits), model_short_name(facts.model));
  return std::string(trim_white_space_end(body));
}

std::uint64_t whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    if (n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string remote_address_without_user(std::string_view address) {
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::string(address);
  const std::string_view scheme = address.substr(0, sep);
  const std::string_view rest = address.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = fmt::format("{}://{}", scheme, authority);
  if (!path.empty()) out += "/" + std::string(path);
  return out;
}

std::optional<std::string> github_repo_address(std::string_view address_in) {
  const std::string address = remote_address_without_user(address_in);
  const std::string host(kGitHub);
  std::string_view rest;
  bool found = false;
  for (const std::string& prefix : {"git@" + host + ":", "ssh://" + host + "/", "https://" + host + "/", "http://" + host + "/"})
    if (address.starts_with(prefix)) {
      rest = std::string_view(address).substr(prefix.size());
      found = true;
      break;
    }
  if (!found) return std::nullopt;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  return fmt::format("https://{}/{}", host, rest);
}

std::vector<std::string> uncommitted_paths(const fs::path& folder, const std::vector<std::string>& paths,
                                          const std::function<bool()>& stopped) {
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (auto answer = ask(folder, {"status", "--porcelain", "--", p}, stopped); answer && !answer->empty())
      out.push_back(p);
  return out;
}

std::variant<PrPlan, std::string> pr_plan(const fs::path& folder, const PrFacts& facts,
                                          const std::vector<std::string>& changed, std::optional<std::string> gh,
                                          const std::function<bool()>& stopped) {
  using Out = std::variant<PrPlan, std::string>;
  if (ask(folder, {"rev-parse", "--is-inside-work-tree"}, stopped) != std::optional<std::string>("true"))
    return Out(std::string("this folder isn't a git repository, so there's nothing to push: git init, commit, and add a remote first"));
  PrPlan plan;
  const std::optional<std::string> branch = ask(folder, {"branch", "--show-current"}, stopped);
  if (!branch || branch->empty())
    return Out(std::string("you're not on a branch, so there's nothing to push from: git switch -c NAME first, then /pr"));
  plan.branch = *branch;
  const std::optional<std::string> remote = choose_remote(folder, plan.branch, stopped);
  const std::optional<std::string> upstream =
      ask(folder, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}, stopped);
  plan.head = plan.branch;
  if (remote && upstream && upstream->starts_with(*remote + "/")) plan.head = upstream->substr(remote->size() + 1);
  plan.base = choose_base(folder, remote, stopped);
  if (plan.base == plan.branch)
    return Out(fmt::format("you're on {}, the branch a pull request goes into: git switch -c NAME to put the work on a "
                           "branch of its own, then /pr",
                           plan.base));
  std::optional<std::string> point;
  if (remote && succeeds(folder, {"rev-parse", "--verify", "--quiet", *remote + "/" + plan.base}, stopped))
    point = *remote + "/" + plan.base;
  else if (succeeds(folder, {"rev-parse", "--verify", "--quiet", plan.base}, stopped))
    point = plan.base;
  // Without a point of comparison the pull request carries only the branch's
  // own commits: none that another branch or a remote already has. The
  // branch's own upstream is not another branch: what was pushed there
  // before is still the pull request's.
  std::vector<std::string> log_args = {"log", "-50", "--format=%h%x09%s"};
  if (point) {
    log_args.push_back(*point + "..HEAD");
  } else {
    for (std::string a : std::vector<std::string>{"HEAD", "--not", "--exclude=" + plan.branch, "--branches"})
      log_args.push_back(std::move(a));
    if (upstream) log_args.push_back("--exclude=" + *upstream);
    log_args.push_back("--remotes");
  }
  if (auto log = ask(folder, log_args, stopped))
    for (std::string_view l : text_lines(*log)) {
      const std::size_t tab = l.find('\t');
      if (l.empty() || tab == std::string_view::npos) continue;
      plan.commits.push_back(PrCommit{std::string(l.substr(0, tab)), std::string(l.substr(tab + 1))});
    }
  if (plan.commits.empty())
    return Out(fmt::format("there's nothing for a pull request: {} has no commits that {} doesn't have; /commit first",
                           plan.branch, plan.base));
  plan.ahead =
      upstream ? whole_number(ask(folder, {"rev-list", "--count", *upstream + "..HEAD"}, stopped)) : plan.commits.size();
  if (remote) {
    const std::string address = ask(folder, {"remote", "get-url", "--push", *remote}, stopped).value_or("");
    plan.remote = PrRemote{*remote, remote_address_without_user(address), github_repo_address(address)};
  }
  plan.uncommitted = uncommitted_paths(folder, changed, stopped);
  std::string line;
  for (std::string_view l : text_lines(facts.first_paragraph))
    if (!trim_white_space(l).empty()) {
      line = std::string(trim_white_space(l));
      break;
    }
  plan.title = plan_title(line, facts, plan);
  plan.body = plan_body(line, facts, plan);
  plan.hooks = git_hooks_summary(folder, {"pre-push"}, stopped);
  plan.has_upstream = upstream.has_value() && remote.has_value();
  plan.gh = std::move(gh);
  return Out(std::move(plan));
}

std::vector<std::string> task_changed_paths(const TurnState& state) {
  return std::vector<std::string>(state.changed_files.begin(), state.changed_files.end());
}

std::optional<std::string> task_request_first_paragraph(const TurnState& state) {
  if (state.yours.empty()) return std::nullopt;
  const std::string* content = json::string_at(state.yours.front(), "content");
  if (!content) return std::nullopt;
  const std::size_t cut = content->find("\n\n");
  return cut == std::string::npos ? *content : content->substr(0, cut);
}

std::variant<PrPlan, std::string> pr_plan_for_task(const TurnState& state, const std::function<bool()>& stopped) {
  PrFacts facts{task_request_first_paragraph(state).value_or(""), state.task_name.value_or(""), state.model,
                state.spent_micro_credits, state.steps};
  const std::vector<std::string> changed = task_changed_paths(state);
  // gh as the session's start found it (the task's options), not looked for again here.
  std::optional<std::string> gh;
  if (state.options.gh_program) gh = state.options.gh_program->string();
  return pr_plan(state.folder, facts, changed, std::move(gh), stopped);
}

fs::path pr_draft_path(const TurnState& state) {
  if (state.record_file) {
    const fs::path record = state.record_file->path();
    const fs::path holder = record.has_parent_path() ? record.parent_path() : record;
    return holder / "plans" / (state.task_id + "-pull-request.md");
  }
  return state.scratch_folder / "pull-request.md";
}

Result<std::string> pr_draft_write(const fs::path& path, std::string_view title, std::string_view body) {
  if (path.has_parent_path()) TOVRIN_TRY_STATUS(files::ensure_private_dir(path.parent_path()));
  std::string text = fmt::format("{}\n\n{}\n\n{}\n", kPrDraftNote, trim_white_space(title), trim_white_space(body));
  // A new draft is the person's alone (0600); one already there keeps the mode it has,
  // so a draft the person opened up for others stays that way when it is written again.
  mode_t mode = files::kPrivateFileMode;
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  TOVRIN_TRY_STATUS(files::write_file_atomic(path, text, mode));
  return text;
}

std::optional<std::pair<std::string, std::string>> pr_draft_read(const fs::path& path) {
  Result<std::string> read = files::read_file(path);
  if (!read || !is_valid_utf8(*read)) return std::nullopt;
  std::string_view text = trim_white_space_start(*read);
  if (text.starts_with(kPrDraftNote)) text.remove_prefix(kPrDraftNote.size());
  text = trim_white_space(text);
  const std::size_t nl = text.find('\n');
  std::string_view title = trim_white_space(text.substr(0, nl));
  while (title.starts_with('#')) title.remove_prefix(1);
  title = trim_white_space(title);
  if (title.empty()) return std::nullopt;
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : trim_white_space(text.substr(nl + 1));
  return std::pair{std::string(title), std::string(body)};
}

std::variant<PrDraft, std::string> pr_draft_edit(TurnState& state, std::optional<std::string> words) {
  using Out = std::variant<PrDraft, std::string>;
  std::variant<PrPlan, std::string> planned = pr_plan_for_task(state);
  if (auto* message = std::get_if<std::string>(&planned)) return Out(std::move(*message));
  PrDraft draft;
  draft.plan = std::move(std::get<PrPlan>(planned));
  draft.path = pr_draft_path(state);
  // Only a draft that reads as UTF-8 text counts as the person's edit; one that
  // doesn't is as unreadable as a missing one.
  if (Result<std::string> now = files::read_file(draft.path);
      now && is_valid_utf8(*now) && state.pr_draft_written && *now != *state.pr_draft_written)
    state.pr_draft_edited = true;
  if (state.pr_draft_edited)
    if (auto kept = pr_draft_read(draft.path)) {
      draft.plan.title = std::move(kept->first);
      draft.plan.body = std::move(kept->second);
    }
  if (words && !trim_white_space(*words).empty()) draft.plan.title = std::string(trim_white_space(*words));
  Result<std::string> written = pr_draft_write(draft.path, draft.plan.title, draft.plan.body);
  if (!written) {
    // The system's own words after the draft's path ("Not a directory"), not
    // the write's inner steps, which would name the path or a folder again.
    const std::vector<Cause>& causes = written.error().causes();
    return Out(fmt::format("the draft couldn't be written to {}: {}", draft.path.string(),
                           causes.empty() ? written.error().text() : causes.back().message));
  }
  state.pr_draft_written = std::move(*written);
  draft.findings = runs_later_check(state.run_files);
  draft.never = runs_later_first_note(draft.findings);
  return Out(std::move(draft));
}

}  // namespace tovrin::agent::commit
