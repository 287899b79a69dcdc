// The doctor's facts about the computer itself: what it is, its sandboxes, its
// power, WSL and the home folder's disk.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/app/commands/commands.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/host_command.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/app/install/engine_install.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "cli/app/settings/runner_helpers.hpp"

namespace tovrin::app::doctor {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kThisComputer = "this computer";

// The file's text; one that can't be read, or isn't UTF-8 text, counts as empty.
std::string doctor_read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!is_valid_utf8(text)) return {};
  return text;
}

}  // namespace

std::optional<std::string> cpu_model_name(std::string_view cpuinfo) {
  for (std::string_view key : {"model name", "Model", "Hardware"}) {
    std::size_t start = 0;
    while (start <= cpuinfo.size()) {
      std::size_t end = cpuinfo.find('\n', start);
      if (end == std::string_view::npos) end = cpuinfo.size();
      std::string_view line = cpuinfo.substr(start, end - start);
      start = end + 1;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || trim_white_space(line.substr(0, colon)) != key) continue;
      std::string value;
      for (std::string_view w : split_white_space(line.substr(colon + 1))) {
        if (!value.empty()) value += ' ';
        value += w;
      }
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

// The first "MemTotal:" line that reads as a whole number of kibibytes; a line
// that doesn't (a lone sign, other characters, an overflow) lets the next one speak.
std::uint64_t meminfo_total(std::string_view meminfo) {
  auto kib_bytes = [](std::string_view rest) -> std::optional<std::uint64_t> {
    auto words = split_white_space(rest);
    if (words.empty()) return std::nullopt;
    std::string_view n = words[0];
    if (n.starts_with('+')) n.remove_prefix(1);
    if (n.empty()) return std::nullopt;
    std::uint64_t kib = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      if (kib > (UINT64_MAX - 9) / 10) return std::nullopt;
      kib = kib * 10 + std::uint64_t(c - '0');
    }
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  };
  std::size_t start = 0;
  while (start < meminfo.size()) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("MemTotal:")) continue;
    if (auto bytes = kib_bytes(line.substr(9))) return *bytes;
  }
  return 0;
}

// The word read as `tovrin host --engine-variant` reads it, so the doctor never
// names another engine than the one hosting would ask for.
Result<local_models::EngineVariantChoice> engine_variant_parse(std::string_view word) {
  auto choice = engine_choice_parse(word);
  if (!choice) return fail(std::move(choice).error());
  return hosting::host_engine_variant(*choice);
}

std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args) {
  std::optional<fs::path> found = program.find('/') == std::string::npos ? hosting::find_on_path(program)
                                                                          : std::optional<fs::path>(program);
  if (!found) return std::nullopt;
  auto runtime = Runtime::create(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  if (!runtime) return std::nullopt;
  RunLimits limits;
  limits.output_cap = 1 << 20;
  limits.timeout = std::chrono::seconds(10);
  auto ran = (*runtime)->block_on(run_to_end(found->string(), args, current_environment(), std::nullopt, limits));
  (*runtime)->shutdown();
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  return std::string(trim_white_space(to_valid_utf8(ran->out.bytes)));
}

MachineFacts machine_facts(std::int64_t caller_value) {
  using V = local_models::EngineVariantChoice;
  const local_models::GpuKind gpu = local_models::gpu_detect();
  const V picked = local_models::gpu_engine_requirements(gpu, V::automatic).variant;
  const std::uint64_t total = meminfo_total(doctor_read_text("/proc/meminfo"));
  const std::optional<std::string> cpu = cpu_model_name(doctor_read_text("/proc/cpuinfo"));
  MachineFacts facts;
  facts.caller_value = caller_value;
  if (picked != V::cpu) {
    facts.backend = picked == V::rocm ? "rocm" : "cuda";
    facts.device = local_models::gpu_names(gpu).value_or(cpu.value_or(""));
    std::uint64_t mib = 0;
    for (const auto& g : gpu.nvidia_gpus) mib += g.memory_mib;
    facts.model_memory = mib > 0 ? mib * 1'048'576 : total / 3 * 2;
  } else {
    facts.backend = "cpu";
    facts.device = cpu.value_or("");
    facts.model_memory = total / 3 * 2;
  }
  return facts;
}

Findings this_computer_findings() {
  Findings out;
  const MachineFacts facts = machine_facts(0);
  const double gib = double(facts.model_memory >> 20) / 1024.0;
  std::string system;
  if (auto mac = command_output("sw_vers", {"-productVersion"})) system = "macOS " + *mac;
  else if (auto uname = command_output("uname", {"-sr"})) system = *uname;
  else system = "an unknown system";
  out.push_back(tui::finding_fine(
      kThisComputer, fmt::format("{}: {}, {}, {:.0f} GB, {}", this_computer_name(),
                                 hosting::has_nvidia_gpu() ? "an NVIDIA computer" : "another computer",
                                 facts.device.empty() ? std::string("a processor it didn't name") : facts.device,
                                 std::round(gib), system)));
  const std::optional<std::string> reason = sandbox_missing_reason();
  if (reason) {
    out.push_back(tui::finding_note(
        kThisComputer, fmt::format("no sandbox for the engine here: {}; hosting runs only with --no-sandbox, which "
                                   "isn't for others' requests",
                                   *reason)));
    out.push_back(tui::finding_note(
        kThisComputer,
        fmt::format("no sandbox for tovrin code's commands here: {}; go mode is off, and every command asks first",
                    *reason)));
  } else {
    out.push_back(tui::finding_fine(kThisComputer,
                                    "hosting runs the engine in a sandbox: only its own files, and a network of its own"));
    out.push_back(tui::finding_fine(kThisComputer, "tovrin code runs commands in a sandbox"));
  }
  if (auto batt = command_output("pmset", {"-g", "batt"}); batt && batt->find("'Battery Power'") != std::string::npos)
    out.push_back(tui::finding_note(kThisComputer, "on battery: a laptop hosts only while it's plugged in"));
  return out;
}

Findings wsl_findings(const WslFacts& wsl, bool idle_readable) {
  Findings out;
  if (wsl.version == 1) {
    out.push_back(tui::finding_problem(
        kThisComputer, "inside WSL 1, which has no sandbox for tovrin code's commands or for hosting: WSL2 has",
        fmt::format("wsl --set-version {} 2, in PowerShell", wsl.distribution.value_or("<the distribution>"))));
    return out;
  }
  out.push_back(tui::finding_fine(
      kThisComputer, fmt::format("inside {}, Windows' own Linux: tovrin on Windows runs here", install::wsl_label(wsl))));
  if (idle_readable)
    out.push_back(tui::finding_fine(kThisComputer, "hosting pauses while you use Windows' keyboard and mouse: tovrin "
                                                   "reads when you last did, through PowerShell"));
  else
    out.push_back(tui::finding_note(kThisComputer,
                                    "tovrin inside WSL can't see Windows' keyboard and mouse, so hosting can't tell "
                                    "when you're using this PC",
                                    "tovrin host --when 23:00-08:00, or tovrin pause while you work"));
  out.push_back(tui::finding_note(kThisComputer,
                                  "inside WSL2, tovrin can't see a game controller, or another program using the GPU, "
                                  "so hosting doesn't step aside for a game by itself",
                                  "tovrin pause before you play"));
  return out;
}

DoctorFinding disk_finding_for(std::uint64_t free, bool wsl2) {
  const std::uint64_t gb = free >> 30;
  if (wsl2)
    return tui::finding_note("disk",
                             fmt::format("{} GB free on {}: C: needs the space too", gb, install::kWslDisk),
                             "see C:'s free space in File Explorer: a model to host takes 12 to 70 GB");
  if (free >= (std::uint64_t(20) << 30)) return tui::finding_fine("disk", fmt::format("{} GB free", gb));
  return tui::finding_note("disk", fmt::format("{} GB free: a model to host takes 12 to 70 GB", gb));
}

Findings disk_findings(const fs::path& home) {
  fs::path path = home;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && path.has_parent_path()) path = path.parent_path();
  const std::optional<std::uint64_t> free = install::free_space_at(path);
  if (!free) return {};
  const auto wsl = wsl_facts();
  return {disk_finding_for(*free, wsl && wsl->version == 2)};
}

}  // namespace tovrin::app::doctor
