// The host command's front: the refusals for the public network, a hosting
// process already running, and the launch kept in host-launch.json.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/cmdline/cmdline.hpp"
#include "cli/app/commands/root.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/host_command.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/hosting/host_background.hpp"
#include "cli/app/hosting/host_checks.hpp"
#include "cli/app/hosting/host_pick.hpp"
#include "cli/app/hosting/host_view.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_home.hpp"
#include "cli/app/hosting/hosting_main.hpp"
#include "cli/app/hosting/pause_commands.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/gguf.hpp"
#include "cli/app/settings/command_helpers.hpp"
#include "cli/app/terminal/net_words.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "network/proto/model_list.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

bool front_is_gguf_word(const std::string& word) { return word == "--gguf" || word.starts_with("--gguf="); }
bool front_is_vision_word(const std::string& word) { return word == "--vision" || word.starts_with("--vision="); }

// The options of a kept launch, its paths read from the folder it was made in.
Result<GrowArgs> launch_options(const Launch& launch) {
  std::vector<std::string> words{"host"};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  auto outcome = cmdline::parse(root_command(), words);
  if (auto* exit = std::get_if<cmdline::Exit>(&outcome))
    return fail(Error(std::string(trim_white_space(exit->text))).context("the launch kept in host-launch.json doesn't read"));
  auto cli = read_cli(std::get<cmdline::Matches>(outcome));
  if (!cli) return std::unexpected(std::move(cli).error());
  if (!cli->command || !std::holds_alternative<GrowArgs>(cli->command->record))
    return fail("the launch kept in host-launch.json doesn't read");
  GrowArgs args = std::get<GrowArgs>(cli->command->record);
  auto from_cwd = [&](std::optional<std::string>& path) {
    if (path && fs::path(*path).is_relative()) path = (launch.cwd / *path).string();
  };
  from_cwd(args.gguf);
  from_cwd(args.vision);
  from_cwd(args.quellan);
  from_cwd(args.plugin);
  return args;
}

// The full-screen way: this process's group is the foreground group of standard
// output's terminal, without --log, where colours are allowed.
bool front_full_screen(bool log, bool plain) {
  if (log || ::isatty(STDOUT_FILENO) != 1) return false;
  if (::tcgetpgrp(STDOUT_FILENO) != ::getpgrp()) return false;
  return colours_allowed(plain, true);
}

// Hosting as a process of its own with the launch kept, or this command's words
// (with the model file picked for it, when one was).
Task<Status> host_front_background(fs::path home, std::vector<std::string> argv, std::optional<Launch> kept,
                                   const GrowArgs* picked) {
  Launch launch;
  if (kept) {
    launch = std::move(*kept);
  } else {
    std::error_code ec;
    launch.cwd = fs::current_path(ec);
    if (ec) co_return fail(Error::from_errno(ec.value()).context("reading the current folder"));
    if (!argv.empty()) argv.erase(argv.begin());  // the program's own name
    const std::vector<std::string> words = host_args_after_command(argv);
    launch.args = picked && picked->gguf ? host_launch_args(words, *picked->gguf, picked->vision) : launch_words(words);
  }
  auto pid = co_await run_blocking([&] { return host_start_in_background(launch, home); });
  if (!pid) co_return std::unexpected(std::move(pid).error());
  co_return Status{};
}

}  // namespace

bool host_pick_wanted(const GrowArgs& args, const fs::path& home) {
  if (args.gguf || args.no_forest) return false;
  auto config = load_account_config(home);
  if (!config || config->groves_only || config->device) return false;
  if (host_launch_exists(home)) return false;
  return !host_status_running(home, unix_now_ms());
}

Task<Status> host_front_pick(GrowArgs& args, fs::path home, bool json) {
  constexpr auto kAskLimit = std::chrono::seconds(5);
  const std::string named = "or name the model's file: tovrin host --gguf FILE";
  auto account = co_await account::server_client_open_public(home);
  if (!account) co_return std::unexpected(std::move(account).error());
  auto served = co_await with_timeout(central::client_models_2(*account->second), kAskLimit);
  if (!served) {
    if (served.error().os_errno() == ETIMEDOUT && !served.error().http_failure())
      co_return fail(fmt::format("tovrin host couldn't ask tovrin' server which models the network serves: it didn't "
                                 "answer within 5 s; try again in a minute, {}",
                                 named));
    co_return fail(fmt::format("tovrin host couldn't ask tovrin' server which models the network serves: {}; {}",
                               network_error_text(served.error()), named));
  }
  const std::optional<std::string> memory = args.memory;
  const EngineChoice wanted = args.engine_variant;
  const std::optional<std::uint32_t> window = args.ctx_size;
  std::optional<std::string> line;
  auto chosen = co_await run_blocking([&]() -> Result<local_models::LocalModelFile> {
    auto files = local_models::local_model_files(local_models::find_local_model_files());
    const auto listed = listed_models_served(proto::compiled_model_list(), *served);
    auto file = host_model_file_find(listed, files);
    if (!file) return file;
    auto shape = local_models::gguf_model_shape(file->path);
    const auto gpu = local_models::gpu_detect();
    const auto choice = local_models::gpu_engine_check(gpu, host_engine_variant(wanted));
    auto budget = local_models::host_memory_budget(memory, choice.variant);
    if (!budget) return std::unexpected(std::move(budget).error());
    if (auto refusal = host_fit_message(*file, shape, window.has_value(), window.value_or(0), *budget)) return fail(*refusal);
    return file;
  });
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  const fs::path readable = co_await run_blocking([&] { return hf_snapshot_path(chosen->path); });
  const std::string said = fmt::format("(o_o)  {} is on this computer, in {}: hosting serves it ({})\n",
                                       outside_line(chosen->name), local_models::local_source_words(chosen->source),
                                       gigabytes_text(chosen->bytes));
  std::FILE* to = json ? stderr : stdout;
  std::fwrite(said.data(), 1, said.size(), to);
  std::fflush(to);
  args.gguf = readable.string();
  if (chosen->vision) args.vision = chosen->vision->string();
  co_return Status{};
}

namespace {

// The screen's first line for hosting started from here: a model file named with
// private groups that friends won't be served says so.
Task<std::string> host_front_start_line(const GrowArgs& args, bool named) {
  std::vector<std::string> groups = args.groves;
  if (named && args.gguf && !groups.empty()) {
    std::optional<fs::path> vision;
    if (args.vision) vision = fs::path(*args.vision);
    const fs::path model = *args.gguf;
    const bool listed =
        co_await run_blocking([&] { return friends_file_listed(proto::compiled_model_list(), model, vision); });
    if (!listed) {
      std::string names;
      for (const auto& group : groups) names += (names.empty() ? "" : ", ") + outside_line(group);
      co_return fmt::format("starting · friends in {} won't be served this file: tovrin hasn't listed it", names);
    }
  }
  co_return "starting: loading the model, then the admission challenge from tovrin' server";
}

}  // namespace

bool config_groups_only(const fs::path& home) {
  auto config = load_account_config(home);
  return config && config->groves_only;
}

bool config_is_device(const fs::path& home) {
  auto config = load_account_config(home);
  return config && config->device;
}

std::vector<std::string> host_launch_args(const std::vector<std::string>& words, const std::string& model,
                                          const std::optional<std::string>& vision) {
  std::vector<std::string> kept;
  const std::vector<std::string> run_words = launch_words(words);
  for (std::size_t i = 0; i < run_words.size(); ++i) {
    const bool value = i > 0 && run_words[i - 1] == "--engine-arg";
    if (!value && front_is_gguf_word(run_words[i])) {
      if (run_words[i] == "--gguf") ++i;  // its value goes too
      continue;
    }
    kept.push_back(run_words[i]);
  }
  const bool vision_named = std::any_of(kept.begin(), kept.end(), front_is_vision_word);
  kept.insert(kept.end(), {"--gguf", model});
  if (vision && !vision_named) kept.insert(kept.end(), {"--vision", *vision});
  return kept;
}

Result<Launch> host_launch_save(const fs::path& home, const std::vector<std::string>& argv, const fs::path& model,
                                const std::optional<fs::path>& vision) {
  std::error_code ec;
  Launch launch{fs::current_path(ec), {}};
  if (ec) return fail(Error::from_errno(ec.value()).context("reading the current folder"));
  const std::vector<std::string> words =
      argv.empty() ? argv : host_args_after_command(std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::optional<std::string> vision_text;
  if (vision) vision_text = to_valid_utf8(vision->string());
  launch.args = host_launch_args(words, to_valid_utf8(model.string()), vision_text);
  auto text = host_launch_json(launch);
  if (!text) return std::unexpected(std::move(text).error());
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
  TOVRIN_TRY_STATUS(files::write_file_atomic(home / "host-launch.json", *text));
  return launch;
}

bool host_launch_exists(const fs::path& home) {
  struct stat st {};
  return ::stat((home / "host-launch.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pid_runs_program(std::int32_t pid, const fs::path& program) {
  if (pid <= 0) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  if (std::equal(exe.begin(), exe.end(), program.begin(), program.end())) return true;
  const bool exe_named = exe.has_filename(), program_named = program.has_filename();
  if (exe_named != program_named) return false;
  if (exe_named && exe.filename().native() != program.filename().native()) return false;
  const fs::path real = fs::canonical(exe, ec);
  if (ec) return false;
  return std::equal(real.begin(), real.end(), program.begin(), program.end());
}

Task<Status> host_front(GrowArgs args, fs::path home, bool json, std::vector<std::string> argv, bool plain,
                        HostViewOpen open_view) {
  if (args.stop) {
    Status stopped = co_await host_stop_command(home, json);
    co_return stopped;
  }
  if (args.status) {
    Status shown = co_await hostview_show(home, json);
    co_return shown;
  }
  // Only a model file named on this command line is a launch to keep; one read
  // back from host-launch.json is kept already, with all its words.
  const bool named = args.gguf.has_value();
  bool picked = false;
  std::optional<Launch> kept_launch;
  if (!args.gguf) {
    const bool kept = co_await run_blocking([&] { return host_launch_exists(home); });
    if (kept) {
      auto launch = co_await run_blocking([&] { return read_host_launch(home, false); });
      if (!launch) co_return std::unexpected(std::move(launch).error());
      auto again = launch_options(*launch);
      if (!again) co_return std::unexpected(std::move(again).error());
      again->log = args.log;
      args = std::move(*again);
      kept_launch = std::move(*launch);
    } else {
      const bool pick = co_await run_blocking([&] { return host_pick_wanted(args, home); });
      if (pick) {
        Status chosen = co_await host_front_pick(args, home, json);
        if (!chosen) co_return chosen;
        picked = true;
      }
    }
  }
  const bool forest = !args.no_forest;
  if (forest) {
    const bool groups_only = co_await run_blocking([&] { return config_groups_only(home); });
    if (groups_only)
      co_return fail("this computer is set up for private groups only: tovrin host --no-public --group NAME serves "
                     "your groups; hosting for the public network earns credits, which needs an account (tovrin init "
                     "--country IN --adult)");
    const bool device = co_await run_blocking([&] { return config_is_device(home); });
    if (device)
      co_return fail("this computer is a device: it spends for the account, and hosting for the public network earns "
                     "for it, which needs the account's own key. Host on the computer that holds it, or serve your "
                     "private groups from here: tovrin host --no-public --group NAME");
  }
  auto running = co_await run_blocking([&] { return host_status_running(home, unix_now_ms()); });
  if (running && front_full_screen(args.log, plain || json)) {
    std::optional<std::string> start_line;
    // Only a model file named on this command line is a new setting.
    if (named) start_line = "already hosting: s stops it, then tovrin host again with the new settings";
    Status watched = co_await open_view(std::move(start_line));
    co_return watched;
  }
  if (running)
    co_return fail(fmt::format(
        "this computer is already hosting (process {}): tovrin host --stop, or tovrin host to watch it", running->pid));
  const bool full_screen = front_full_screen(args.log, plain || json);
  if (full_screen && !named && !kept_launch && !picked) {
    // Nothing to start from: the launch kept last time answers, which for a
    // first start is the words that ask for a model file.
    auto launch = co_await run_blocking([&] { return read_host_launch(home, false); });
    if (!launch) co_return std::unexpected(std::move(launch).error());
    auto again = launch_options(*launch);
    if (!again) co_return std::unexpected(std::move(again).error());
    args = std::move(*again);
    kept_launch = std::move(*launch);
  }
  if ((named || kept_launch || picked) && full_screen) {
    std::optional<std::string> start_line = co_await host_front_start_line(args, named);
    Status started = co_await host_front_background(home, argv, kept_launch, picked ? &args : nullptr);
    if (!started) co_return started;
    // Hosting goes on in its own process; the screen only watches it.
    Status watched = co_await open_view(std::move(start_line));
    co_return watched;
  }
  Status hosted = co_await host_command(std::move(args), home, std::move(argv), named);
  co_return hosted;
}

Task<Status> host_command(GrowArgs args, fs::path home, std::vector<std::string> argv, bool keep_launch) {
  auto plan = co_await host_plan_make(std::move(args), home);
  if (!plan) co_return std::unexpected(std::move(plan).error());
  // One host a home. The status file shows a host only once it has written it,
  // so hosts started at the same moment settle it on a lock held while hosting.
  auto held = co_await run_blocking(
      [&]() -> Result<std::optional<files::FileLock>> {
        TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
        return files::FileLock::try_acquire(home / "host.lock", files::FileLock::Mode::Exclusive);
      });
  if (!held) co_return std::unexpected(std::move(held).error().context("starting to host"));
  if (!*held) {
    // The host that holds it writes its status within moments of starting.
    auto other = co_await run_blocking([&]() -> std::optional<int> {
      for (int i = 0; i < 100; ++i) {
        if (auto status = host_status_running(home, unix_now_ms())) return int(status->pid);
        ::usleep(100'000);
      }
      return std::nullopt;
    });
    if (!other)
      co_return fail("this computer is already hosting: tovrin host --stop, or tovrin host to watch it");
    co_return fail(fmt::format(
        "this computer is already hosting (process {}): tovrin host --stop, or tovrin host to watch it", *other));
  }
  const files::FileLock hosting_held = std::move(**held);
  if (keep_launch) {
    // Kept once every check passed, so a plain `tovrin host` starts the same way.
    auto saved = co_await run_blocking(
        [&] { return host_launch_save(home, argv, plan->launch.model, plan->launch.vision); });
    if (!saved) co_return std::unexpected(std::move(saved).error());
  }
  Status done = co_await hosting_main(std::move(*plan));
  co_return done;
}

}  // namespace tovrin::app::hosting
