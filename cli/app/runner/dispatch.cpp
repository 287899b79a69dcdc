// The command table: each command word goes to its body, after the checks that
// come before it.
#include "cli/app/runner/dispatch.hpp"

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/account/recovery.hpp"
#include "cli/app/ask/commands.hpp"
#include "cli/app/code/agents_command.hpp"
#include "cli/app/code/import_command.hpp"
#include "cli/app/code/background_start.hpp"
#include "cli/app/code/external.hpp"
#include "cli/app/code/run.hpp"
#include "cli/app/code/session_launch.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/runner/code_task.hpp"
#include "cli/app/commands/config_command.hpp"
#include "cli/app/commands/help.hpp"
#include "cli/app/install/update_check.hpp"
#include "cli/app/mcp/mcp_command.hpp"
#include "cli/app/commands/old_words.hpp"
#include "cli/app/groups/group_command.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/groups/hours_command.hpp"
#include "cli/app/groups/usage_command.hpp"
#include "cli/app/home/home_command.hpp"
#include "cli/app/history/history_command.hpp"
#include "cli/app/hosting/host_command.hpp"
#include "cli/app/hosting/pause_commands.hpp"
#include "cli/app/places/code_commands.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/serve/serve_command.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/app/status/commands.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/tree/tree_command.hpp"
#include "cli/app/upkeep/host_service_front.hpp"
#include "cli/app/upkeep/uninstall_command.hpp"
#include "cli/app/upkeep/update_command.hpp"

namespace tovrin::app {
namespace {

// `reached_session` is set when the full-screen or plain-lines session itself
// ran, the one path of these that ends through the common end.
Task<Status> run_code_session(const Code& code, const RunContext& c, bool& reached_session);

Task<Status> run_code_outside(const Code& code, const RunContext& c);

// What the person chose on leaving the home application, carried out.
Task<Status> home_outcome_run(const home::HomeOutcome& outcome, const RunContext& c) {
  using Kind = home::HomeOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Quit: co_return Status{};
    case Kind::Tree: {
      Status done = co_await tree_command_run(c.home, std::nullopt, std::nullopt, false, true);
      co_return done;
    }
    case Kind::SetUp: {
      std::filesystem::path folder = c.home;
      // As `tovrin init` typed alone: the questions, then the account at tovrin' own server.
      Init init;
      init.gateway = central_server_address();
      Status done = co_await account::init_command(std::move(folder), std::move(init), c.json);
      co_return done;
    }
    case Kind::Code: {
      Code code;
      if (outcome.code != home::HomeOutcome::CodeKind::Plain) code.tool = outcome.text;
      // The session starts where the chat's questions went, with its model.
      if (outcome.place.kind == 1) code.choice.grove = outcome.place.name;
      else code.choice.forest = true;
      code.model = outcome.model;
      Status done;
      bool reached_session = false;
      if (outcome.code == home::HomeOutcome::CodeKind::Agent) done = co_await run_code_outside(code, c);
      else done = co_await run_code_session(code, c, reached_session);
      co_return done;
    }
  }
  co_return Status{};
}

// The home application on `start`, then what the person chose on leaving it.
Task<Status> run_home_screens(home::HomeStart start, TalkArgs talk, const RunContext& c) {
  std::filesystem::path folder = c.home;
  auto outcome = co_await home::home_open(std::move(folder), std::move(start), std::move(talk));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  Status done = co_await home_outcome_run(*outcome, c);
  co_return done;
}

// `tovrin host`'s full-screen way: the home runner on the host screen, the
// host command's start line its first notice.
Task<Status> run_host_screen(std::optional<std::string> start_line, const RunContext& c) {
  home::HomeStart start;
  start.screen = home::HomeScreen::Host;
  start.host_notice = std::move(start_line);
  // Named first: g++ 12 would destroy a temporary of the awaited call twice.
  TalkArgs talk;
  Status done = co_await run_home_screens(std::move(start), std::move(talk), c);
  co_return done;
}

// The home view: the full-screen home where colours are allowed, else the
// status summary in plain lines.
Task<Status> run_home_view(const RunContext& c) {
  if (colours_allowed(c.plain, ::isatty(STDOUT_FILENO) == 1) && ::isatty(STDIN_FILENO) == 1) {
    home::HomeStart start;
    TalkArgs talk;
    Status done = co_await run_home_screens(std::move(start), std::move(talk), c);
    co_return done;
  }
  std::filesystem::path home = c.home;
  Status done = co_await status::status_command(std::move(home), c.json);
  co_return done;
}

// Whether the full-screen views may be drawn: colours allowed, standard output a
// terminal, keys readable from standard input, and neither --plain nor --json.
bool screens_allowed(const RunContext& c) {
  return colours_allowed(c.plain || c.json, ::isatty(STDOUT_FILENO) == 1) && ::isatty(STDIN_FILENO) == 1;
}

// tovrin chat on a terminal that can be drawn on: the full screen on its chat.
// Leaving it for the tree or the set-up comes back to a fresh chat screen once
// they end well; any other choice, or a failure, ends the command.
Task<Status> run_chat_screen(Chat chat, const RunContext& c) {
  for (;;) {
    home::HomeStart start;
    start.screen = home::HomeScreen::Chat;
    start.resume = chat.resume;
    std::filesystem::path folder = c.home;
    auto outcome = co_await home::home_open(std::move(folder), std::move(start), chat.talk);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    Status done = co_await home_outcome_run(*outcome, c);
    const bool back = outcome->kind == home::HomeOutcome::Kind::Tree || outcome->kind == home::HomeOutcome::Kind::SetUp;
    if (!done || !back) co_return done;
  }
}

// tovrin chat: the full-screen view only where it can be drawn and keys can be
// read; everywhere else, a question per line.
Task<Status> run_chat(Chat chat, const RunContext& c) {
  if (!screens_allowed(c)) return ask::chat_lines_run(c.home, std::move(chat), c.json);
  return run_chat_screen(std::move(chat), c);
}

// The commands whose bodies talk to the central server: init, whoami (and
// `ledger balance`, the same body) and models; and the awaited bodies of the
// others (update, uninstall, host's --install and --uninstall). Nothing when
// the command is another one.
std::optional<Task<Status>> account_word(const Command& command, const RunContext& c) {
  switch (command.word) {
    case Word::Init: return account::init_command(c.home, std::get<Init>(command.record), c.json);
    case Word::Whoami: return account::whoami_command(c.home, c.json);
    case Word::Doctor: return doctor::doctor_command_run(c.home, c.json);
    case Word::Models: return account::models_command(c.home, c.json);
    case Word::Ledger:
    case Word::Rings: {
      const auto& ledger = std::get<Ledger>(command.record);
      if (ledger.action && std::holds_alternative<Ledger::Balance>(*ledger.action))
        return account::whoami_command(c.home, c.json);
      return credits::ledger_command(c.home, ledger, c.json);
    }
    case Word::Credits:
    case Word::Seeds:
      if (!std::get<Credits>(command.record).action && screens_allowed(c))
        return run_home_screens(home::HomeStart{home::HomeScreen::Credits, std::nullopt}, TalkArgs{}, c);
      return credits::credits_command(c.home, std::get<Credits>(command.record), c.json);
    case Word::Web: return account::web_command(c.home, std::get<Web>(command.record), c.json);
    case Word::Account:
      if (const auto& account = std::get<Account>(command.record); account.command)
        return account::account_command(c.home, *account.command, c.json);
      if (screens_allowed(c))
        return run_home_screens(home::HomeStart{home::HomeScreen::Account, std::nullopt}, TalkArgs{}, c);
      return status::account_view_command(c.home, c.json);
    case Word::Serve: return serve::serve_command(c.home, std::get<Serve>(command.record));
    case Word::Ask: return ask::ask_command(c.home, std::get<Ask>(command.record), c.json);
    case Word::Chat: return run_chat(std::get<Chat>(command.record), c);
    case Word::Public:
    case Word::Forest:
      if (screens_allowed(c))
        return run_home_screens(home::HomeStart{home::HomeScreen::Public, std::nullopt}, TalkArgs{}, c);
      return status::public_command(c.home, c.json);
    case Word::Group:
    case Word::Grove:
      if (const auto& group = std::get<Group>(command.record); group.command) {
        if (const auto* h = std::get_if<GroupCommand::Hours>(&group.command->value))
          return groups::group_hours_run(c.home, h->name, h->friend_, h->hour, h->day, c.plain, c.json);
        if (const auto* u = std::get_if<GroupCommand::Usage>(&group.command->value))
          return groups::group_usage_run(c.home, u->name, c.plain, c.json);
        return groups::group_command_run(c.home, *group.command);
      }
      if (screens_allowed(c))
        return run_home_screens(home::HomeStart{home::HomeScreen::Groups, std::nullopt}, TalkArgs{}, c);
      return groups::group_view_command(c.home, c.plain, c.json);
    case Word::History:
      if (std::get<History>(command.record).receipts) return credits::receipts_list(c.home, c.json);
      return history_command_run(c.home, std::get<History>(command.record).n, c.json);
    case Word::Tree: {
      const auto& tree = std::get<Tree>(command.record);
      return tree_command_run(c.home, tree.folder, tree.html, c.json, screens_allowed(c));
    }
    case Word::Forget: return forget_command_run(c.home, std::get<Forget>(command.record).yes, c.json);
    case Word::Update: return upkeep::update_command(std::get<Update>(command.record), c.json, c.home);
    case Word::Uninstall: return upkeep::uninstall_command(std::get<Uninstall>(command.record), c.json, c.home);
    case Word::Pause: return hosting::pause_command(c.home, std::get<Pause>(command.record).for_, c.json);
    case Word::Resume: return hosting::resume_command(c.home, c.json);
    case Word::Mcp: {
      const McpCommand& mcp = std::get<Mcp>(command.record).command;
      if (const auto* serve = std::get_if<McpCommand::Serve>(&mcp.value)) return mcp_serve_run(c.home, *serve);
      return mcp_command_run(c.home, mcp, c.json);
    }
    case Word::Host:
    case Word::Grow:
      if (const auto& host = std::get<GrowArgs>(command.record); host.install || host.uninstall)
        return upkeep::host_service_command(host, c.home, c.json, process_args());
      return hosting::host_front(std::get<GrowArgs>(command.record), c.home, c.json, process_args(), c.plain,
                                 [&c](std::optional<std::string> line) { return run_host_screen(std::move(line), c); });
    default: return std::nullopt;
  }
}

// The front of ask and chat: the place filled from the settings, then the
// question settings, whose relay word may be refused. The history folder is
// opened with the question bodies, so that nothing is written before them.

// The front's checks read the task from standard input (`--run -` waits for the
// person to type it), the --output-schema file and the settings: all of it on
// the blocking pool, never on the runtime's thread.
Task<Result<CodeFront>> code_front_on_pool(const Code& code, const RunContext& c) {
  auto front = co_await run_blocking([&] { return code_front_check(code, real_code_front_io(c.home)); });
  co_return front;
}

// The code command's provider words run inline: connect, disconnect and models
// (only without --run; with it the front refuses or starts a task).
Task<Status> run_code_words(const Code& code, const RunContext& c) {
  auto front = co_await code_front_on_pool(code, c);
  if (!front) co_return std::unexpected(std::move(front).error());
  Status done;
  if (front->word == "models") done = co_await places::code_models_command(c.home, code.from, code.refresh, c.json);
  else if (front->word == "connect") done = co_await places::code_connect_command(code.from, c.home, c.json);
  else done = co_await places::code_disconnect(c.home, code.from, c.json);
  co_return done;
}

// The background task --resume names, claimed (LIST: a task still at work
// shows in the tasks list instead of being refused) and gone into: its
// worktree is the current folder and ARGS goes on with its session. Nothing
// opened when the name is no background task; DONE when the list ended the
// command.
struct ResumedTask {
  std::optional<code::BackgroundOpened> opened;
  bool done = false;
};
Task<Result<ResumedTask>> background_resume_open(const Code& code, const RunContext& c, bool list,
                                                 code::CodeStartArgs& args) {
  ResumedTask out;
  if (!code.resume) co_return out;
  auto claimed = co_await run_blocking([&] { return code::background_task_open(c.home, *code.resume, list); });
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  out.done = claimed->done;
  if (!claimed->opened) co_return out;
  out.opened.emplace(std::move(*claimed->opened));
  std::error_code ec;
  std::filesystem::current_path(out.opened->entry.worktree, ec);
  if (ec) {
    co_await run_blocking([&] { code::background_task_close(c.home, *out.opened); });
    co_return fail(Error::from_errno(ec.value()).context("going into the task's worktree"));
  }
  args.resume = out.opened->entry.session;
  co_return out;
}

// --run for tovrin' own agent and --acp start a session without a screen.
Task<Status> run_code_screenless(const Code& code, const RunContext& c) {
  auto front = co_await code_front_on_pool(code, c);
  if (!front) co_return std::unexpected(std::move(front).error());
  auto args = code::code_start_args_build(code, front->task, front->model_as_given, front->group, c.json);
  args.answer_schema = front->schema;
  // A background task that --resume names is claimed once (no list without a
  // screen): one still at work is refused, one that is free goes on here, in
  // its worktree on its own session, and is closed after.
  auto resumed = co_await background_resume_open(code, c, false, args);
  if (!resumed) co_return std::unexpected(std::move(resumed).error());
  if (resumed->done) co_return Status{};
  std::optional<code::BackgroundOpened>& opened = resumed->opened;
  std::function<void()> finish;
  if (opened) finish = [&] { code::background_task_close(c.home, *opened); };
  Status done;
  if (code.acp) done = co_await code::code_run_editor(c.home, std::move(args));
  else done = co_await code::code_run_task(c.home, std::move(args), c.json, finish);
  if (opened) co_await run_blocking([&] { code::background_task_close(c.home, *opened); });
  co_return done;
}

// tovrin code without --run: the session, in the current folder, or its
// command words, a background task and --bg.
Task<Status> run_code_session(const Code& code, const RunContext& c, bool& reached_session) {
  auto front = co_await code_front_on_pool(code, c);
  if (!front) co_return std::unexpected(std::move(front).error());
  if (front->word == "agents") {
    Status done = co_await code::agents_command_run(c.home, code, c.json);
    co_return done;
  }
  if (front->word == "import") {
    Status done = co_await code::import_command_task(c.home, code.from, code.yes, c.json);
    co_return done;
  }
  if (front->word == "tasks") {
    auto chosen = co_await run_blocking([&] {
      return code::code_tasks_dispatch(c.home, code.from, code.which, code.all, code.anyway, code.yes, c.json, c.plain);
    });
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    if (!*chosen) co_return Status{};
    // The task chosen in the list opens as tovrin code --resume ID would: the
    // list's own words and switches (--all, --anyway, --yes) were the list's.
    Code opening = code;
    opening.tool.reset();
    opening.from.reset();
    opening.which.reset();
    opening.all = false;
    opening.anyway = false;
    opening.yes = false;
    opening.resume = **chosen;
    Status done = co_await run_code_session(opening, c, reached_session);
    co_return done;
  }
  // Every other word has its own path above; only an outside agent's name
  // with tovrin code's own background option is left.
  if (!front->word.empty()) co_return fail(fmt::format("a background task is for tovrin code itself, not {}", front->word));
  if (code.background_task) {
    auto args = code::code_start_args_build(code, front->task, front->model_as_given, front->group, c.json);
    Status done = co_await code::code_background_run(c.home, std::move(args), *code.background_task);
    co_return done;
  }
  if (code.bg) {
    // The task as the front read it: `--bg -` is what standard input held, not "-".
    const std::string task = front->task.value_or(*code.bg);
    Status done = co_await run_blocking([&] {
      return code::code_bg_command(c.home, task, code.mode, code.max_steps, c.json, code.limits.budget);
    });
    co_return done;
  }
  auto args = code::code_start_args_build(code, front->first_message, front->model_as_given, front->group, c.json);
  // A background task opens in its worktree, on its own session, while this process holds it.
  // On a colour terminal a task still at work shows in the tasks list instead.
  const bool list = colours_allowed(c.plain, ::isatty(1) != 0) && ::isatty(0) != 0;
  auto resumed = co_await background_resume_open(code, c, list, args);
  if (!resumed) co_return std::unexpected(std::move(resumed).error());
  if (resumed->done) co_return Status{};
  std::optional<code::BackgroundOpened>& opened = resumed->opened;
  reached_session = true;
  std::function<void()> finish;
  if (opened) finish = [&] { code::background_task_close(c.home, *opened); };
  Status done = co_await code::run_code(c.home, std::move(args), c.plain, finish);
  co_return done;
}

// opencode, goose, codex or claude with a private proxy behind it, after the front's checks.
Task<Status> run_code_outside(const Code& code, const RunContext& c) {
  auto front = co_await code_front_on_pool(code, c);
  if (!front) co_return std::unexpected(std::move(front).error());
  Status done = co_await code::run_code_external(code, c.home);
  co_return done;
}

bool outside_agent(const Code& code) {
  if (!code.tool || code.run || code.acp || code.bg || code.background_task) return false;
  return *code.tool == "opencode" || *code.tool == "goose" || *code.tool == "codex" || *code.tool == "claude";
}

bool screenless(const Code& code) { return (code.run && !code.bg && !code.background_task) || code.acp; }

bool provider_word(const Code& code) {
  return !code.run && (code.tool == "models" || code.tool == "connect" || code.tool == "disconnect");
}

// The commands that account_word doesn't run.
Status route(const Command& command, const RunContext& c) {
  switch (command.word) {
    case Word::Help: return help_command(std::get<Help>(command.record).topic);
    case Word::Config: return config_command(c.home, std::get<ConfigArgs>(command.record), c.json);
    default: return fail(fmt::format("tovrin {} has no runner here: it is a fault of tovrin's", word_text(command.word)));
  }
}

// Awaits the update check with everything it takes named first (g++ 12 would
// destroy temporaries of the awaited call twice).
Task<void> release_check(const RunContext& context) {
  std::filesystem::path home = context.home;
  std::string running = program_version();
  co_await install::update_check(std::move(home), std::move(running));
}

}  // namespace

Task<Status> dispatch(const Cli& cli, const RunContext& context) {
  // The passphrase for recovery files is read once and kept from every program started.
  account::take_passphrase_from_environment();
  if (!cli.command) {
    // After the home view the release check runs whatever the view gave.
    Status done = co_await run_home_view(context);
    if (context.release_check_wanted) co_await release_check(context);
    co_return done;
  }
  // The code command's words and its help end in its front, without the release check.
  if (cli.command->word == Word::Code) {
    const Code& code = std::get<Code>(cli.command->record);
    if (provider_word(code)) {
      Status done = co_await run_code_words(code, context);
      co_return done;
    }
    if (code.tool == "help") co_return help_command({"code"});
    if (screenless(code)) {
      Status done = co_await run_code_screenless(code, context);
      co_return done;
    }
    if (!outside_agent(code)) {
      // Of these paths only the session itself goes on to the release check.
      bool reached_session = false;
      Status done = co_await run_code_session(code, context, reached_session);
      if (done && reached_session && context.release_check_wanted) co_await release_check(context);
      co_return done;
    }
  }
  Status done;
  if (cli.command->word == Word::Code && outside_agent(std::get<Code>(cli.command->record)))
    done = co_await run_code_outside(std::get<Code>(cli.command->record), context);
  else if (auto body = account_word(*cli.command, context)) done = co_await std::move(*body);
  // The routed bodies (config, help, tree and the like) run their file steps
  // on the task that starts them: nothing else runs on the runtime yet, and
  // they wait for nothing, so its threads are never started for them.
  else done = route(*cli.command, context);
  if (done && context.release_check_wanted) co_await release_check(context);
  co_return done;
}

}  // namespace tovrin::app
