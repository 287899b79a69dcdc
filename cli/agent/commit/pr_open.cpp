// Opening the pull request after the person's yes: the push as the person,
// then gh, each a child of its own within a time limit and the person's stop.
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/agent/commit/pull_request.hpp"

namespace tovrin::agent::commit {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kProgramLimit{120};

std::string program_label(const std::string& program) { return to_valid_utf8(fs::path(program).filename().string()); }

// The system's own words for why a program didn't start or finish, without the
// context line the runner put before them.
std::string program_failure_words(const Error& error) {
  if (const int e = error.os_errno()) return std::strerror(e);
  return error.innermost();
}

Task<Result<RunOutput>> run_program(std::string program, std::vector<std::string> args, fs::path folder) {
  Environment env = current_environment();
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GH_PROMPT_DISABLED"] = "1";
  RunLimits limits;
  limits.cwd = std::move(folder);
  limits.new_session = true;  // no terminal to ask for a password or a choice on
  co_return co_await run_to_end(std::move(program), std::move(args), std::move(env), std::nullopt, limits);
}

// The lists and records are made outside the coroutine: g++ 12 miscompiles
// some braced lists in a coroutine's body.
std::vector<std::string> gh_arguments(const PrPlan& plan) {
  return {"pr", "create", "--base", plan.base, "--head", plan.head, "--title", plan.title, "--body", plan.body};
}

void pr_record(TurnState& state, const PrPlan& plan, const PrPushed& done) {
  turn_record(state, "pr",
              json::Json{{"title", done.title},
                         {"branch", plan.branch},
                         {"head", plan.head},
                         {"base", plan.base},
                         {"remote", plan.remote->name},
                         {"commits", plan.commits.size()},
                         {"hooks", done.with_hooks},
                         {"address", done.address ? json::Json(*done.address) : json::Json(nullptr)}});
}

}  // namespace

Task<std::variant<PrCommandOutput, std::string>> pr_command_run(std::string program, std::vector<std::string> args,
                                                                fs::path folder, StopSignal stop) {
  using Out = std::variant<PrCommandOutput, std::string>;
  const std::string label = program_label(program);
  Task<Result<RunOutput>> running = run_program(std::move(program), std::move(args), std::move(folder));
  Result<RunOutput> ran = co_await until_stopped(with_timeout(std::move(running), kProgramLimit), stop);
  if (!ran) {
    if (stop.stopped()) co_return Out(fmt::format("you stopped {}", label));
    const std::string words = ran.error().text();
    if (words.starts_with("starting "))
      co_return Out(fmt::format("{} couldn't start: {}", label, program_failure_words(ran.error())));
    if (ran.error().os_errno() == ETIMEDOUT)
      co_return Out(fmt::format("{} took more than {} s, so it was stopped", label, kProgramLimit.count()));
    co_return Out(fmt::format("{} didn't finish: {}", label, program_failure_words(ran.error())));
  }
  PrCommandOutput out;
  out.out = std::string(trim_white_space(to_valid_utf8(ran->out.bytes)));
  out.err = std::string(trim_white_space(to_valid_utf8(ran->err.bytes)));
  out.exited = ran->status.signal == 0;
  out.code = static_cast<std::uint8_t>(ran->status.code & 0xff);
  // A program the tether couldn't start ends with 127 and says so in its own
  // words ("couldn't start PROGRAM: …") when no report came back on its channel.
  if (out.exited && out.code == 127 && out.out.empty() && out.err.find("couldn't start ") != std::string::npos)
    co_return Out(fmt::format("{} couldn't start: {}", label, out.err));
  co_return Out(std::move(out));
}

std::string output_tail(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view l : text_lines(text))
    if (!trim_white_space(l).empty()) kept.push_back(l);
  const std::size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) out += (i > from ? " " : "") + std::string(kept[i]);
  return out;
}

std::string pr_open_hint(const PrPlan& plan) {
  if (plan.remote && plan.remote->github)
    return fmt::format("open {}/compare/{}...{}?expand=1", *plan.remote->github, plan.base, plan.head);
  return fmt::format("open one for {} into {} on your code host", plan.head, plan.base);
}

std::string pr_not_opened_text(const PrPlan& plan) {
  if (!plan.remote)
    return fmt::format("this repository has no remote to push to: git remote add origin ADDRESS, then git push -u origin "
                       "{}, and open the pull request on your code host",
                       plan.branch);
  return fmt::format("gh, GitHub's command, isn't installed here, so the pull request isn't opened: {}; with gh installed "
                     "and signed in (gh auth login), /pr opens it",
                     pr_open_hint(plan));
}

std::vector<std::string> pr_push_arguments(const PrPlan& plan, bool with_hooks) {
  std::vector<std::string> args;
  if (!with_hooks) args = {"-c", "core.hooksPath=/dev/null"};
  args.emplace_back("push");
  if (!with_hooks) args.emplace_back("--no-verify");
  const std::string remote = plan.remote ? plan.remote->name : std::string();
  if (plan.has_upstream) {
    args.push_back(remote);
    args.push_back("HEAD:" + plan.head);
  } else {
    args.emplace_back("-u");
    args.push_back(remote);
    args.push_back(plan.branch);
  }
  return args;
}

Task<PrOutcome> pr_open(TurnState& state, PrYes yes, StopSignal stop) {
  using Out = std::variant<PrPushed, std::string>;
  const std::function<bool()> stopped = [stop] { return stop.stopped(); };
  const std::vector<RunFileChange> findings = co_await run_blocking([&] { return runs_later_check(state.run_files, stopped); });
  // A git the stop ended gave no answer, and what was made of it isn't the
  // folder's: the person hears they stopped it, not what a missing answer means.
  const std::string stopped_words = "you stopped git";
  if (stop.stopped()) co_return Out(stopped_words);
  std::vector<std::string> titles;
  for (const RunFileChange& f : findings) titles.push_back(f.path);
  if (titles != yes.shown)
    co_return Out(std::string("files that decide what runs changed since /pr showed them: /pr shows them again"));
  if (yes.with_hooks)
    if (const std::optional<std::string> never = runs_later_first_note(findings))
      co_return Out(fmt::format("a change holds something on the never list ({}), so /pr pushes only without your hooks",
                                *never));
  const fs::path draft_path = pr_draft_path(state);
  const std::optional<std::pair<std::string, std::string>> draft =
      co_await run_blocking([&] { return pr_draft_read(draft_path); });
  if (!draft) co_return Out(std::string("the pull request's draft has no title now: /pr drafts it again"));
  std::variant<PrPlan, std::string> planned = co_await run_blocking([&] { return pr_plan_for_task(state, stopped); });
  if (stop.stopped()) co_return Out(stopped_words);
  if (auto* message = std::get_if<std::string>(&planned)) co_return Out(std::move(*message));
  PrPlan plan = std::move(std::get<PrPlan>(planned));
  plan.title = draft->first;
  plan.body = draft->second;
  if (!plan.remote) co_return Out(pr_not_opened_text(plan));

  std::variant<PrCommandOutput, std::string> pushed =
      co_await pr_command_run("git", pr_push_arguments(plan, yes.with_hooks), state.folder, stop);
  if (auto* message = std::get_if<std::string>(&pushed)) co_return Out(std::move(*message));
  const PrCommandOutput& push = std::get<PrCommandOutput>(pushed);
  if (!push.exited || push.code != 0)
    co_return Out(fmt::format("git couldn't push: {}. Push it yourself in a terminal: git push -u {} {}",
                              output_tail(push.err), plan.remote->name, plan.branch));
  PrPushed done;
  done.pushed = fmt::format("{} to {} at {}", plan.branch, plan.remote->name, plan.remote->address);
  done.title = plan.title;
  done.with_hooks = yes.with_hooks;
  if (!plan.gh) {
    done.note = pr_not_opened_text(plan);
  } else {
    std::variant<PrCommandOutput, std::string> opened =
        co_await pr_command_run(*plan.gh, gh_arguments(plan), state.folder, stop);
    if (auto* message = std::get_if<std::string>(&opened)) {
      done.note = fmt::format("{}; {}", *message, pr_open_hint(plan));
    } else if (const PrCommandOutput& gh = std::get<PrCommandOutput>(opened); !gh.exited || gh.code != 0) {
      done.note = fmt::format("gh couldn't open the pull request: {}; {}", output_tail(gh.err), pr_open_hint(plan));
    } else {
      // gh that succeeds and prints nothing gave no address.
      if (!gh.out.empty()) done.address = gh.out;
      for (std::string_view l : text_lines(gh.out))
        if (l.find("://") != std::string_view::npos) {
          done.address = std::string(trim_white_space(l));
          break;
        }
    }
  }
  pr_record(state, plan, done);
  co_return Out(std::move(done));
}

}  // namespace tovrin::agent::commit
