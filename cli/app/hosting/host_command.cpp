// The host command: its options turned into a hosting plan, step by step.
#include "cli/app/hosting/host_command.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/hosting/hosting_main.hpp"
#include "cli/app/install/engine_install.hpp"
#include "cli/app/install/releases.hpp"
#include "cli/app/local_models/gguf.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "cli/app/settings/install_layout.hpp"
#include "network/net/node_key.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
using LmVariant = local_models::EngineVariantChoice;
namespace {

void plan_line(const std::string& line) {
  const std::string text = line + "\n";
  write_stdout(text);
}

Result<fs::path> model_path_check(const std::string& typed) {
  std::error_code ec;
  fs::path canonical = fs::canonical(typed, ec);
  if (ec == std::errc::no_such_file_or_directory)
    return fail(fmt::format("there's no file at {}: --gguf takes the model's file", outside_line(typed)));
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("model file {}", outside_line(typed))));
  if (!local_models::is_gguf_file(canonical))
    return fail(fmt::format(
        "{} isn't a model file tovrin can serve: --gguf takes a GGUF file, the kind whose name ends .gguf",
        outside_line(canonical.string())));
  return canonical;
}

// The engine program when no build must be fetched: the option's, the installed
// CPU build, or the first quellan on PATH.
Result<fs::path> engine_program_find(const std::optional<std::string>& quellan) {
  if (quellan) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*quellan, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("quellan binary {}", outside_line(*quellan))));
    return canonical;
  }
  if (auto installed = installed_engine_program(LmVariant::cpu)) return *installed;
  if (auto on_path = find_on_path("quellan")) return *on_path;
  return fail(Error("quellan is not installed").context("pass --quellan or set TOVRIN_QUELLAN"));
}

Task<Result<fs::path>> engine_fetch(std::optional<InstallLayout> layout, LmVariant kind) {
  if (!layout) co_return fail("pass --quellan or set TOVRIN_QUELLAN");
  auto installed = co_await install::engine_install_for(*layout, kind);
  co_return installed;
}

Task<Result<fs::path>> engine_program_or_fetch(std::optional<std::string> quellan, std::optional<InstallLayout> layout) {
  auto found = co_await run_blocking([&] { return engine_program_find(quellan); });
  if (found || quellan || !layout) co_return found;
  plan_line("(o_o)  fetching tovrin' engine for this computer, once …");
  auto fetched = co_await engine_fetch(layout, LmVariant::cpu);
  co_return fetched;
}

std::string gpu_build_name(LmVariant kind) { return std::string(local_models::engine_name(kind)); }

std::string_view gpu_build_word(LmVariant kind) {
  switch (kind) {
    case LmVariant::cuda_12: return "cuda-12";
    case LmVariant::cuda_13: return "cuda-13";
    case LmVariant::rocm: return "rocm";
    default: return "cpu";
  }
}

// Step 8: a GPU build without --quellan; falls back to the CPU build when it can't
// be had. Gives the program, the kind that runs, and the CPU fallback.
Task<Result<EngineResolved>> gpu_engine_resolve(LmVariant kind, bool automatic, std::optional<InstallLayout> layout,
                                                const local_models::GpuKind& gpu) {
  if (auto note = co_await run_blocking([&] { return local_models::nvidia_uvm_prepare(gpu); })) plan_line("(o_o)  " + *note);
  const std::uint64_t now = unix_now_ms();
  const fs::path versions = layout ? install_versions_folder(*layout) / layout->version : fs::path();
  std::optional<std::pair<std::uint64_t, std::string>> marker;
  // The note and the installed build are file reads: on the blocking pool, as every file step here.
  if (layout && automatic)
    marker = co_await run_blocking([&] { return install::engine_failure_note_read(versions, kind, now); });
  std::optional<Error> failed;
  auto installed = co_await run_blocking([&] { return installed_engine_program(kind); });
  if (!installed && marker) {
    failed = Error(fmt::format("fetching it failed {} min ago ({}); it's tried again an hour after, or now with "
                               "--engine-variant {}",
                               marker->first, marker->second, gpu_build_word(kind)));
  } else if (!installed) {
    plan_line(fmt::format("(o_o)  fetching {} for this computer, once …", gpu_build_name(kind)));
    auto fetched = co_await engine_fetch(layout, kind);
    if (fetched) installed = *fetched;
    else {
      failed = fetched.error();
      if (layout) {
        const std::string message = fetched.error().text();
        co_await run_blocking([&] { install::engine_failure_note_write(versions, kind, message, now); });
      }
    }
  }
  if (failed) {
    // The failure may quote the marker file or a server: its words lose their control characters.
    const std::string line =
        fmt::format("(x_x)  {} isn't here: {}\n", gpu_build_name(kind), outside_line(failed->text()));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    plan_line("(o_o)  hosting with tovrin' CPU engine instead");
    auto cpu = co_await engine_program_or_fetch(std::nullopt, layout);
    if (!cpu) co_return std::unexpected(std::move(cpu).error());
    co_return EngineResolved{*cpu, LmVariant::cpu, std::nullopt};
  }
  auto cpu_fallback = co_await run_blocking([] { return installed_engine_program(LmVariant::cpu); });
  co_return EngineResolved{*installed, kind, std::move(cpu_fallback)};
}

Result<fs::path> receipts_plugin_path(const std::optional<std::string>& plugin) {
  fs::path path;
  if (plugin) path = *plugin;
  else if (auto folder = tovrin_exe_folder()) path = *folder / "libtovrin_receipts.so";
  else return std::unexpected(std::move(folder).error());
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // The plugin's path and why it can't be had come first, then the hint.
  if (ec)
    return fail(Error("the receipts plugin comes with the engine and lies beside tovrin; name another with --plugin")
                    .context(ec.message())
                    .context(fmt::format("receipts plugin {}", outside_line(path.string()))));
  return canonical;
}

}  // namespace

std::optional<std::string> country_code_normalise(std::optional<std::string> country) {
  if (!country) return std::nullopt;
  return ascii_upper(trim_white_space(*country));
}

namespace {

// The country a public-network run declares: --country, else the one set at init.
Result<std::string> public_country(const GrowArgs& args, const Config& config) {
  const std::optional<std::string> country = country_code_normalise(args.country ? args.country : config.country);
  if (!country || country->empty())
    return fail("say which country this computer is in: tovrin host --country <ISO code>");
  return *country;
}

// What this computer claims to be when the engine of `kind` runs: the GPU's name
// and memory for a GPU build, the processor's name and the memory models may use
// for the CPU one; --claim-* replace what is worked out.
DeviceClaim device_claim(const GrowArgs& args, LmVariant kind, const local_models::GpuKind& gpu,
                             const local_models::MemoryBudget& budget, std::string country) {
  DeviceClaim claim;
  claim.country = std::move(country);
  claim.working_set_bytes = budget.budget_bytes;
  if (kind == LmVariant::cpu || kind == LmVariant::automatic) {
    claim.backend = "cpu";
    auto cpuinfo = files::read_file("/proc/cpuinfo", std::size_t(4) << 20);
    claim.device = doctor::cpu_model_name(cpuinfo ? *cpuinfo : std::string()).value_or("cpu");
  } else {
    claim.backend = kind == LmVariant::rocm ? "rocm" : "cuda";
    claim.device = local_models::gpu_names(gpu).value_or(std::string(local_models::engine_name(kind)));
  }
  if (args.claim_device) claim.device = *args.claim_device;
  if (args.claim_backend) claim.backend = *args.claim_backend;
  if (args.claim_working_set_gb) claim.working_set_bytes = *args.claim_working_set_gb * 1'000'000'000ull;
  return claim;
}

}  // namespace

local_models::EngineVariantChoice host_engine_variant(EngineChoice choice) {
  switch (choice) {
    case EngineChoice::Auto: return LmVariant::automatic;
    case EngineChoice::Cpu: return LmVariant::cpu;
    case EngineChoice::Cuda: return LmVariant::cuda;
    case EngineChoice::Cuda12: return LmVariant::cuda_12;
    case EngineChoice::Cuda13: return LmVariant::cuda_13;
    case EngineChoice::Rocm: return LmVariant::rocm;
  }
  return LmVariant::automatic;
}

Task<Result<EngineResolved>> host_engine_resolve(std::optional<std::string> quellan, LmVariant kind, bool automatic,
                                                 std::optional<InstallLayout> layout, local_models::GpuKind gpu) {
  if (quellan || kind == LmVariant::cpu) {
    // The program named (or the CPU build) runs as the kind chosen for this GPU.
    auto program = co_await engine_program_or_fetch(std::move(quellan), std::move(layout));
    if (!program) co_return std::unexpected(std::move(program).error());
    co_return EngineResolved{*program, kind, std::nullopt};
  }
  co_return co_await gpu_engine_resolve(kind, automatic, std::move(layout), gpu);
}

Task<Result<HostPlan>> host_plan_make(GrowArgs args, fs::path home) {
  HostPlan plan;
  plan.home = home;
  plan.forest = !args.no_forest;
  plan.groups = args.groves;
  if (!args.gguf) co_return fail("name the model file to serve: tovrin host --gguf <file>");
  if (args.when) {
    auto hours = host_hours_parse(*args.when);
    if (!hours) co_return std::unexpected(std::move(hours).error());
    plan.hours = *hours;
  }
  std::optional<fs::path> named_vision;
  if (args.vision) named_vision = fs::path(*args.vision);
  const std::string typed = *args.gguf;
  // Looked for beside the model file, also when it was named from the folder it lies in.
  auto vision = co_await run_blocking([&] {
    std::error_code ec;
    const fs::path beside = fs::absolute(typed, ec);
    return local_models::vision_file_check(ec ? fs::path(typed) : beside, named_vision);
  });
  if (!vision) co_return std::unexpected(std::move(vision).error());
  auto model = co_await run_blocking([&] { return model_path_check(typed); });
  if (!model) co_return std::unexpected(std::move(model).error());
  std::uint64_t vision_bytes = 0;
  if (*vision) {
    const fs::path vision_path = (*vision)->path;
    auto vision_size = [&vision_path] {
      std::error_code ec;
      const std::uint64_t bytes = fs::file_size(vision_path, ec);
      return ec ? std::uint64_t(0) : bytes;
    };
    vision_bytes = co_await run_blocking(vision_size);
  }
  // This program's place on the disk, its links followed.
  const auto layout = co_await run_blocking([] { return install_layout(); });
  const LmVariant requested = host_engine_variant(args.engine_variant);
  auto gpu = co_await run_blocking([] { return local_models::gpu_detect(); });
  const local_models::EngineChoice choice = local_models::gpu_engine_check(gpu, requested);
  if (choice.note) plan_line("(o_o)  " + *choice.note);
  auto resolved = co_await host_engine_resolve(args.quellan, choice.variant, requested == LmVariant::automatic, layout, gpu);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  const EngineResolved engine = std::move(*resolved);
  const local_models::EngineGpuAccess access = local_models::gpu_library_folders(gpu, engine.kind);
  auto budget = co_await run_blocking([&] { return local_models::host_memory_budget(args.memory, engine.kind); });
  if (!budget) co_return std::unexpected(std::move(budget).error());
  auto shape = co_await run_blocking([&] { return local_models::gguf_model_shape(*model); });
  if (shape) shape->weights_bytes += vision_bytes;
  // Others are served always on the public network; for private groups alone,
  // only when a group holds computers that aren't this account's own. Only then
  // is this computer's node key needed (and made, when there is none yet).
  const auto groups = plan.groups;
  bool others = plan.forest;
  if (!others && !groups.empty()) {
    // The node key must load: it is what leaves this computer out of the groups' members.
    auto key = co_await run_blocking([&] { return host_node_key_load(home); });
    if (!key) co_return std::unexpected(std::move(key).error());
    others = co_await run_blocking([&] { return groups::grove_admits_others(home, groups); });
  }
  auto window = local_models::engine_window_plan(shape, args.ctx_size.has_value(), args.ctx_size.value_or(0), *budget,
                                                 others);
  if (!window) co_return std::unexpected(std::move(window).error());
  std::optional<std::string> cpu_unusable;
  if (engine.cpu_fallback) {
    const auto cpu_memory = co_await run_blocking([] { return host_engine_memory(0); });
    cpu_unusable = local_models::engine_cpu_window_check(shape, *window, cpu_memory.offered_bytes);
  }
  plan_line(local_models::host_memory_words(*budget));
  if (auto words = local_models::engine_window_words(*window, args.ctx_size.has_value())) plan_line(*words);
  if (*vision)
    plan_line(fmt::format("(o_o)  the model sees pictures: its vision file, {} ({}), loads with it",
                          outside_line((*vision)->path.string()), local_models::gigabytes(vision_bytes)));
  plan.family = co_await run_blocking([&] { return local_models::gguf_model_family(*model); });
  auto plugin = co_await run_blocking([&] { return receipts_plugin_path(args.plugin); });
  if (!plugin) co_return std::unexpected(std::move(plugin).error());
  auto relays = net::net_relays_option_parse(args.relays);
  if (!relays) co_return std::unexpected(std::move(relays).error().context("--relays"));
  plan.relays = *relays;
  if (!plan.forest && plan.groups.empty())
    co_return fail("--no-public serves private groups only: name at least one with --group");
  auto config = co_await run_blocking([&] { return load_account_config(home); });
  if (!config) co_return std::unexpected(std::move(config).error());
  if (plan.forest) {
    auto country = public_country(args, *config);
    if (!country) co_return std::unexpected(std::move(country).error());
    const LmVariant kind = engine.kind;
    const auto budget_now = *budget;
    plan.claim = co_await run_blocking([&] { return device_claim(args, kind, gpu, budget_now, *country); });
    // The CPU engine a GPU build may fall back to claims what it is itself.
    if (engine.cpu_fallback)
      plan.fallback_claim = co_await run_blocking([&] {
        auto cpu_budget = local_models::host_memory_budget(args.memory, LmVariant::cpu);
        return device_claim(args, LmVariant::cpu, gpu, cpu_budget ? *cpu_budget : budget_now, *country);
      });
  }
  plan.config = std::move(*config);
  plan.budget = *budget;
  plan.memory_set = args.memory.has_value();
  if (!args.no_governor) plan.away = availability_rules_for(args.rejoin_after, args.always_on);
  plan.window = *window;
  EngineLaunch& l = plan.launch;
  l.program = engine.program;
  l.model = *model;
  l.model_files = {*model};
  l.folder = home / "engine";
  l.engine_args = args.engine_args;
  l.sandbox_folders = access.bind_folders;
  l.library_folders = access.library_folders;
  l.program_folders = access.program_folders;
  l.env = access.environment;
  l.cpu_fallback = engine.cpu_fallback;
  l.cpu_unusable = cpu_unusable;
  l.variant = static_cast<hosting::EngineVariant>(static_cast<std::uint8_t>(engine.kind));
  l.serving_plugin = *plugin;
  if (*vision) l.vision = (*vision)->path;
  if (window->kind == local_models::WindowPlan::Kind::split)
    l.window = window->tokens > UINT32_MAX / 2 ? UINT32_MAX : window->tokens * 2;
  else if (window->kind == local_models::WindowPlan::Kind::shared)
    l.window = window->tokens;
  l.port = args.engine_port;
  l.sandbox = !args.no_sandbox;
  co_return plan;
}

}  // namespace tovrin::app::hosting
