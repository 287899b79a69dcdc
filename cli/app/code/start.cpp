// The start of every code session: the options, where the model runs, the
// place opened and the model client made for it.
#include "cli/app/code/start.hpp"

#include "cli/app/code/session_public.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/code/first_run.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/resume.hpp"
#include "cli/app/code/session_places.hpp"
#include "cli/app/code/worktree_place.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/power.hpp"
#include "cli/app/local_models/model_files.hpp"
#include "cli/app/places/providers.hpp"
#include "cli/app/places/server_place.hpp"
#include "cli/app/places/servers.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/settings.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

// The place the command line's server options name, and the --server record
// not kept yet because it would change a saved one.
struct NamedPlace {
  Place place;
  std::optional<places::Server> unsaved;
};

// Where the command line's server options put the session, if anywhere. A new
// server is kept at once; an address that would change the saved record of its
// name waits until it has answered, so a start that fails loses nothing.
Result<std::optional<NamedPlace>> server_option_place(const fs::path& home, const ServerOptions& options) {
  if (options.allow_server) TOVRIN_TRY_STATUS(places::servers_allow_name(home, *options.allow_server));
  if (!options.server) {
    if (options.this_computer) return std::optional<NamedPlace>(NamedPlace{Place{Place::Kind::ThisComputer, ""}, {}});
    return std::optional<NamedPlace>();
  }
  places::ServerAddition added =
      TOVRIN_TRY(places::servers_add_preview(home, *options.server, options.window, options.key_env));
  std::optional<places::Server> unsaved;
  if (added.changes_saved) unsaved = added.stored;
  else TOVRIN_TRY(places::servers_add(home, *options.server, options.window, options.key_env));
  const places::ServersFile file = places::servers_load(home);
  const std::string& name = added.stored.name;
  if (!groups_only_allows(home, file.allowed, name)) return fail(places::server_not_allowed_words(name));
  return std::optional<NamedPlace>(NamedPlace{Place{Place::Kind::YourServer, name}, std::move(unsaved)});
}

struct Where {
  Place place;
  std::optional<std::string> model;
  std::optional<places::Server> unsaved_server;
};

// The rules of where the model runs, first that applies.
Task<Result<Where>> where_model_runs(fs::path home, const CodeStartArgs& args) {
  std::optional<std::pair<places::ProviderId, std::string>> provider_model;
  if (!args.model_as_given && args.model) provider_model = places::provider_model_from_text(*args.model);
  auto named = co_await run_blocking([&] { return server_option_place(home, args.server); });
  if (!named) co_return std::unexpected(std::move(named).error());
  if (*named) co_return Where{(*named)->place, args.model, (*named)->unsaved};
  if (provider_model)
    co_return Where{Place{Place::Kind::ProviderApi, std::string(provider_model->first->id)}, provider_model->second};
  if (args.group) co_return Where{Place{Place::Kind::PrivateGroup, *args.group}, args.model};
  if (args.is_public) co_return Where{Place{Place::Kind::PublicNetwork, ""}, args.model};
  if (co_await run_blocking([&] { return load_account_config(home).has_value(); }))
    co_return Where{Place{Place::Kind::PublicNetwork, ""}, args.model};
  if (args.resume) {  // a resumed task's own place is taken after this
    auto named = co_await run_blocking([&] { return resume_record_find(home, args.resume); });
    if (!named) co_return std::unexpected(std::move(named).error());
    if (*named) co_return Where{Place{Place::Kind::PublicNetwork, ""}, args.model};
  }
  const bool interactive = !args.no_questions && ::isatty(0) && ::isatty(2);
  auto chosen = co_await first_run_choose(home, interactive);
  if (!chosen) {
    if (args.model) co_return fail(fmt::format("--model {}: {}", *args.model, bare_model_words(*args.model)));
    co_return std::unexpected(std::move(chosen).error());
  }
  co_return Where{chosen->place, args.model ? args.model : std::optional<std::string>(chosen->model)};
}

struct HowItWorks {
  Mode mode;
  std::optional<std::string> think;
  EditFormat edit;
  Helpers helpers;
  std::vector<fs::path> added;
};

Result<HowItWorks> how_it_works(const fs::path& home, const CodeStartArgs& args) {
  HowItWorks how;
  how.mode = TOVRIN_TRY(mode_parse(args.mode));
  how.think = TOVRIN_TRY(think_parse(args.think));
  how.edit = TOVRIN_TRY(edit_format_parse(args.edit_format));
  how.helpers = TOVRIN_TRY(helpers_parse(args.helpers));
  std::error_code ec;
  fs::path project = fs::current_path(ec);
  if (!ec) project = fs::canonical(project, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  for (const auto& typed : args.add_dir) {
    auto folder = agent::read_rules_check_added_folder(typed, project, home);
    if (auto* why = std::get_if<std::string>(&folder)) return fail(fmt::format("--add-dir {}: {}", typed, *why));
    how.added.push_back(std::get<fs::path>(std::move(folder)));
  }
  return how;
}

CodeOptions options_for(const fs::path& home, const CodeStartArgs& args, const HowItWorks& how,
                        const Settings& settings, const Place& place) {
  CodeOptions o;
  o.is_public = place.kind == Place::Kind::PublicNetwork;
  o.mode = how.mode;
  o.thinking = how.think;
  o.edit_format = how.edit;
  o.helpers = how.helpers;
  o.added_folders = how.added;
  o.sessions_folder = home / "code" / "sessions";
  o.snapshots_folder = home / "code" / "snapshots";
  o.permissions_folder = home / "code" / "permissions";
  if (args.memory) o.memory_folder = home / "code" / "memory";
  o.counts_file = home / "code" / "counts.json";
  o.home = home;
  o.budget = credits_to_micros(args.budget);
  o.language_servers = !settings.no_language_servers;
  o.summary_point = settings.summary_point;
  o.summary_reread = settings.summary_reread;
  o.gh_program = gh_on_path();
  o.sandbox_available = sandbox_available();
  o.allow = args.allow;
  o.max_steps = args.max_steps;
  o.answer_schema = args.answer_schema;
  o.answer_schema_name = args.answer_schema_name;
  o.outline = args.outline;
  o.bare = args.bare;
  o.second_look = args.second_look;
  o.send_pictures = args.send_pictures;
  o.grow_skills = args.grow_skills;
  o.keep_drafts = args.keep_drafts;
  return o;
}

// When a private group can't serve the session: on a terminal, with the engine
// program here, the question whether to run this computer's first model file
// instead; its name on yes. Only the full-screen session offers it. Blocking
// (the answer is read from standard input).
std::optional<std::string> offer_this_computer(const fs::path& home, const Place& place, bool offer_local,
                                               const Error& failure) {
  if (!offer_local || place.kind != Place::Kind::PrivateGroup) return std::nullopt;
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
  if (!hosting::find_engine_program(home)) return std::nullopt;
  const auto files = local_models::local_model_files(
      local_models::local_model_folders_with_home(local_models::find_local_model_files(), home));
  return hosting::confirm_this_computer_model(outside_line(failure.text()), files, hosting::on_battery_power(),
                                              ask_line);
}

}  // namespace

CodeStartArgs code_start_args_build(const Code& code, std::optional<std::string> task, bool model_as_given,
                                    std::optional<std::string> group, bool json) {
  CodeStartArgs a;
  a.mode = code.mode;
  a.think = code.think;
  a.edit_format = code.edit_format;
  a.helpers = code.helpers ? code.helpers : code.sprouts;
  a.add_dir = code.add_dir;
  a.model = code.model;
  a.server = ServerOptions{code.server, code.key_env, code.allow_server, code.window, code.this_computer};
  a.group = std::move(group);
  a.is_public = code.choice.forest;
  a.relays = code.choice.relays;
  a.resume = code.resume;
  a.budget = code.limits.budget;
  a.daily_limit = code.limits.old_daily_cap ? *code.limits.old_daily_cap : code.limits.daily_cap;
  a.no_scrub = code.limits.no_scrub;
  a.memory = code.memory;
  a.model_as_given = model_as_given;
  a.no_questions = json;
  a.task = std::move(task);
  a.allow = code.allow;
  a.max_steps = code.max_steps;
  a.outline = !code.no_outline;
  a.bare = code.bare;
  a.second_look = code.second_look;
  a.send_pictures = code.send_pictures;
  a.grow_skills = code.grow_skills;
  a.keep_drafts = code.keep_drafts;
  a.watch = code.watch;
  a.goal = code.goal;
  a.answer_schema_name = code.output_schema;
  a.worktree = code.worktree;
  return a;
}

Result<Mode> mode_parse(std::string_view text) {
  const std::optional<agent::TaskMode> mode = agent::parse_task_mode(text);
  if (!mode) return fail("--mode is plan, ask or go");
  if (*mode == agent::TaskMode::go)
    if (auto reason = sandbox_missing_reason())
      return fail(fmt::format("go mode needs a sandbox for commands, and there's none here: {}. Use --mode ask, and "
                              "every command asks first.",
                              *reason));
  return static_cast<Mode>(*mode);
}

Result<std::optional<std::string>> think_parse(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  if (*text == "low" || *text == "medium" || *text == "high") return text;
  return fail(fmt::format("--think is low, medium or high, not {}", *text));
}

Result<EditFormat> edit_format_or_error(std::optional<EditFormat> parsed, std::string_view message) {
  if (parsed && (*parsed == EditFormat::edit || *parsed == EditFormat::patch)) return *parsed;
  return fail(std::string(message));
}

Result<EditFormat> edit_format_parse(const std::optional<std::string>& text) {
  if (!text) return EditFormat::not_given;
  std::optional<EditFormat> parsed;
  if (*text == "edit") parsed = EditFormat::edit;
  if (*text == "patch" || *text == "apply_patch") parsed = EditFormat::patch;
  return edit_format_or_error(parsed, "--edit-format is edit or patch");
}

Result<Helpers> helpers_parse(const std::optional<std::string>& text) {
  if (!text) return Helpers::not_given;
  if (*text == "on") return Helpers::on;
  if (*text == "off") return Helpers::off;
  return fail(fmt::format("--helpers is on or off, not {}", *text));
}

std::string first_run_hint_text(std::string text) {
  static constexpr std::string_view kFrom = "or choose a smaller model: /model lists them";
  static constexpr std::string_view kTo = "or start on another: tovrin code --model NAME, or --public for the tovrin network";
  for (size_t at = text.find(kFrom); at != std::string::npos; at = text.find(kFrom, at + kTo.size()))
    text.replace(at, kFrom.size(), kTo);
  return text;
}

Error first_run_hint_error(std::string text) { return Error(first_run_hint_text(std::move(text))); }

bool sandbox_available() { return !sandbox_missing_reason(); }

std::optional<fs::path> gh_on_path() {
  // The one PATH search: a relative or empty entry (the current folder, the
  // project's) is passed over, so a project's own `gh` is never the one run.
  const char* path = std::getenv("PATH");
  return files::path_search(path ? std::optional<std::string_view>(path) : std::nullopt, "gh");
}

namespace {

Task<Result<CodeStart>> code_first_run_here(fs::path home, CodeStartArgs args, bool offer_local,
                                            std::shared_ptr<SessionPlaces>& made);

}  // namespace

Task<Result<CodeStart>> code_first_run(fs::path home, CodeStartArgs args, bool offer_local,
                                       std::chrono::milliseconds close_limit) {
  std::optional<agent::Worktree> worktree;
  if (args.worktree) {
    auto prepared = co_await run_blocking([&] { return code_prepare_worktree(*args.worktree); });
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    worktree = std::move(*prepared);
  }
  std::shared_ptr<SessionPlaces> made;
  auto start = co_await code_first_run_here(std::move(home), std::move(args), offer_local, made);
  if (!start) {
    // A start that fails once its places are made closes them as a session's end
    // does: the key lent for the day is revoked and an engine started for it stops.
    if (made) co_await places_close(made, close_limit);
    co_await run_blocking([&] { code_worktree_after(worktree); });
    co_return start;
  }
  start->worktree = std::move(worktree);
  co_return start;
}

namespace {

Task<Result<CodeStart>> code_first_run_here(fs::path home, CodeStartArgs args, bool offer_local,
                                            std::shared_ptr<SessionPlaces>& made) {
  co_await run_blocking([&] { history_seal_key(home); });
  auto how = co_await run_blocking([&] { return how_it_works(home, args); });
  if (!how) co_return std::unexpected(std::move(how).error());
  const Settings settings = co_await run_blocking([&] { return load_settings(home); });
  auto where = co_await where_model_runs(home, args);
  if (!where) co_return std::unexpected(std::move(where).error());
  Status resumed = co_await run_blocking([&] {
    return resume_place_apply(home, args.resume, args.model, args.model_as_given, where->place, where->model);
  });
  if (!resumed) co_return std::unexpected(std::move(resumed).error());
  auto relays = net_relays_option_parse(args.relays);
  if (!relays) co_return std::unexpected(std::move(relays).error());
  // The options look for gh on PATH and probe the sandbox (which runs bubblewrap).
  auto options = [&] { return options_for(home, args, *how, settings, where->place); };
  auto places = co_await run_blocking([&] {
    return session_places_new(home, *relays, !args.no_scrub, credits_to_micros(args.daily_limit), code_device_label());
  });
  made = places;
  auto context = places->context;
  places->unsaved_server = where->unsaved_server;
  if (where->place.kind == Place::Kind::PublicNetwork) {
    // The network's own failure, whole: a central server out of reach is named as such.
    auto opened = co_await public_first_choice(where->model, places);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    CodeStart start;
    start.place = where->place;
    start.options = co_await run_blocking(options);
    start.options.place_label = place_label_of(where->place);
    start.options.window = opened->window;
    start.model_client = std::move(opened->client);
    start.places = std::move(places);
    co_return start;
  }
  if (where->place.kind == Place::Kind::PrivateGroup) {
    auto settled = co_await places_group_choice(where->model, places, where->place.name);
    if (settled) {
      // The group serves the session: its steps go through the group's pool.
      auto grove = co_await grove_places(*context, where->place.name);
      if (!grove) co_return std::unexpected(std::move(grove).error());
      CodeStart start;
      start.place = where->place;
      start.options = co_await run_blocking(options);
      start.options.place_label = place_label_of(where->place);
      start.options.window = co_await groups::grove_model_window(*grove, *settled);
      start.options.model_family = co_await groups::grove_model_family(*grove, *settled);
      auto ex = co_await boost::asio::this_coro::executor;
      ModelPlace model_place(GroupModelPlace{where->place.name, *grove});
      std::string model_name = *settled;
      start.model_client =
          co_await model_client_state_new(ex, std::move(model_place), std::move(model_name), !args.no_scrub);
      start.model_client = model_client_with_home_text(std::move(start.model_client), home.string());
      context->add_made(start.model_client);
      start.places = std::move(places);
      co_return start;
    }
    // The group can't serve: the person may take this computer's own model instead.
    const Error failure = settled.error();
    auto offered = co_await run_blocking([&] { return offer_this_computer(home, where->place, offer_local, failure); });
    if (!offered) co_return std::unexpected(failure);
    where->place = Place{Place::Kind::ThisComputer, ""};
    where->model = *offered;
  }
  auto opened = co_await places_first_choice(where->model, places, where->place);
  if (!opened) co_return std::unexpected(first_run_hint_error(opened.error().text()));
  if (places->unsaved_server) {
    // The server answered with the model: now its address may take the saved one's place.
    auto kept = co_await run_blocking(
        [&] { return places::servers_add(home, *args.server.server, args.server.window, args.server.key_env); });
    if (!kept) co_return std::unexpected(std::move(kept).error());
  }
  // The public network and a group were taken above; every other place gives its model.
  if (!*opened) co_return fail(fmt::format("tovrin code couldn't open {}", place_description(where->place)));
  CodeStart start;
  start.place = where->place;
  start.options = co_await run_blocking(options);
  start.options.model_family = (*opened)->family;
  start.options.place_label = place_label_of(where->place);
  if (where->place.kind == Place::Kind::ProviderApi) start.options.provider_name = where->place.name;
  start.options.window = (*opened)->window;
  auto ex = co_await boost::asio::this_coro::executor;
  // Named first: g++ 12 destroys a temporary argument of a co_await twice.
  ModelPlace model_place(std::shared_ptr<const places::DirectPlace>((*opened)->client));
  std::string model_name = (*opened)->model;
  start.model_client = co_await model_client_state_new(ex, std::move(model_place), std::move(model_name), !args.no_scrub);
  start.model_client = model_client_with_home_text(std::move(start.model_client), home.string());
  context->add_made(start.model_client);
  start.places = std::move(places);
  co_return start;
}

}  // namespace

}  // namespace tovrin::app::code
