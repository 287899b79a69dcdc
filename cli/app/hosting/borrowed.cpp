// The hosting process seen from other commands: its engine lent to a session,
// the memory it holds, the settings and fit of a second engine beside it, and
// why a group it hosts for may not answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/gguf.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/local_models/paths.hpp"
#include "cli/app/settings/command_helpers.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "base/files.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// A running host's engine is lent while it serves or is paused, not while it starts
// or has released the model.
bool lends_engine(const HostStatusView& status) {
  return status.phase == HostPhase::Serving || status.phase == HostPhase::Paused;
}

// The engine's base address for its chat requests when the status names an
// engine on this computer's loopback: "http://127.0.0.1:" and a 16-bit port
// (an optional "+", then digits) up to the next "/"; its path, when it names
// one, else "/v1". None for any other address.
std::optional<std::string> loopback_engine_base(std::string_view address) {
  if (!address.starts_with(kLoopbackPrefix)) return std::nullopt;
  std::string_view rest = address.substr(kLoopbackPrefix.size());
  const std::size_t slash = rest.find('/');
  std::string_view port = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || port.front() < '0' || port.front() > '9') return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  return fmt::format("{}{}{}", kLoopbackPrefix, value, path.empty() ? std::string_view("/v1") : path);
}

}  // namespace

std::optional<LocalEngine> hosting_engine_reuse(const fs::path& home, const fs::path& model_file) {
  auto status = host_status_running(home, unix_now_ms());
  if (!status || !lends_engine(*status)) return std::nullopt;
  if (!status->file || !files::same_path_parts(fs::path(*status->file), model_file)) return std::nullopt;
  const std::optional<std::string> base = status->engine ? loopback_engine_base(*status->engine) : std::nullopt;
  if (!base) return std::nullopt;
  if (!status->model) return std::nullopt;
  LocalEngine engine;
  engine.base_url = *base;
  engine.model_id = *status->model;
  engine.model_file = model_file;
  engine.family = status->family;
  engine.window = status->context;
  engine.vision = status->vision;
  if (status->sharing) engine.socket_path = status->sharing->socket;
  return engine;
}

bool local_engine_alive(const LocalEngine& engine, const fs::path& home) {
  if (!engine.process) {
    auto again = hosting_engine_reuse(home, engine.model_file);
    return again && again->base_url == engine.base_url;
  }
  siginfo_t info{};
  if (::waitid(P_PID, id_t(engine.process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::uint64_t hosting_memory_in_use(const fs::path& home) {
  auto status = host_status_running(home, unix_now_ms());
  if (!status) return 0;
  if (status->phase == HostPhase::Released || !status->file) return 0;
  auto shape = local_models::gguf_model_shape(*status->file);
  if (!shape) return 0;
  const std::uint64_t window = status->sharing && status->sharing->window ? *status->sharing->window
                                                                          : status->context.value_or(0);
  return local_models::with_spare(local_models::window_need(*shape, window));
}

EngineConfig engine_folder(const fs::path& home, const fs::path& program) {
  EngineConfig config;
  config.program = program;
  config.folder = home / "code" / "engine";
  config.offered_bytes = local_models::engine_memory_total(local_models::EngineVariantChoice::cuda_12).offered_bytes;
  config.in_use_bytes = hosting_memory_in_use(home);
  const EngineSandboxCheck check = engine_sandbox_check();
  config.sandbox_missing = !check.usable();
  config.sandbox_reason = check.reason;
  return config;
}

local_models::WindowChoice engine_fits_beside(const local_models::ModelShape& shape, std::uint64_t offered,
                                              std::uint64_t in_use) {
  return local_models::engine_window_choice(shape, offered > in_use ? offered - in_use : 0);
}

std::string engine_fit_refusal(const std::string& model, const local_models::ModelShape& shape,
                               std::uint64_t offered, std::uint64_t in_use) {
  std::uint32_t window = std::min<std::uint32_t>(shape.context_length == 0 ? 1 : shape.context_length, 8192);
  const std::uint64_t need = local_models::with_spare(local_models::window_need(shape, window));
  const std::uint64_t left = offered > in_use ? offered - in_use : 0;
  return fmt::format(
      "{} doesn't fit on this computer beside what it has loaded now: it needs {} with a window of {} tokens, and {} "
      "of the {} tovrin gives models is free ({} is in use). Free some memory (tovrin host --stop stops hosting here, "
      "and unloading a model in Ollama or LM Studio frees its share), or choose a smaller model: /model lists them",
      model, gigabytes_text(need), digits_with_commas(window), gigabytes_text(left), gigabytes_text(offered),
      gigabytes_text(in_use));
}

Result<std::uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<std::string> hosted_group_notice(const fs::path& home, const std::string& group, bool on_battery,
                                               std::uint64_t now_ms) {
  auto text = local_models::read_small_text_file(home / "host-status.json");
  if (!text) return std::nullopt;
  auto status = host_status_from_json(*text);
  if (!status || std::find(status->groves.begin(), status->groves.end(), group) == status->groves.end())
    return std::nullopt;
  const std::uint64_t age = now_ms > status->updated_ms ? now_ms - status->updated_ms : 0;
  const bool fresh = age <= kStatusFreshMs && status_process_alive(*status);
  const std::string label = "This computer";
  const std::string why = status->why.value_or("");
  std::string note;
  if (!fresh) {
    note = label + " hosts for it, but its tovrin host isn't running.";
  } else {
    switch (status->phase) {
      case HostPhase::Starting: note = label + " hosts for it, and its hosting is still loading the model."; break;
      case HostPhase::Serving: return std::nullopt;
      case HostPhase::Paused:
        if (why == "you're using this computer")
          note = label + " hosts for it, and its hosting is paused while you use it; it goes on after a few idle minutes.";
        else if (why == "this computer is on battery")
          note = label + " hosts for it, and its hosting is paused: it's on battery, and hosting waits for mains power.";
        else note = label + " hosts for it, and its hosting is paused: " + why + ".";
        break;
      case HostPhase::Released:
        note = label + " hosts for it, and its hosting let go of the model: " + why + ".";
        if (on_battery) note += " It's on battery now, and hosting waits for mains power.";
        break;
      case HostPhase::Stopped: note = label + " hosts for it, and its hosting stopped: " + why + "."; break;
    }
  }
  note += " Use its model yourself now with tovrin code --this-computer";
  note += on_battery ? " (it runs on battery too), or plug in." : ".";
  return note;
}

namespace {

fs::path canonical_or_as_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The model goes at the end unless a model listed already is the same file,
// however either path reaches it (a link to it, or the file itself).
void add_unique_hostable(std::vector<HostableModel>& list, HostableModel model) {
  const fs::path canonical = canonical_or_as_given(model.path);
  for (const auto& known : list)
    if (known.path == canonical || canonical_or_as_given(known.path) == canonical) return;
  list.push_back(std::move(model));
}

std::optional<fs::path> launch_gguf(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--gguf") return i + 1 < args.size() ? std::optional<fs::path>(args[i + 1]) : std::nullopt;
  for (const auto& a : args)
    if (a.starts_with("--gguf=")) return fs::path(a.substr(7));
  return std::nullopt;
}

}  // namespace

std::vector<HostableModel> hostable_models(const fs::path& home, const local_models::LocalModelFolders& roots) {
  std::vector<HostableModel> list;
  auto status = host_status_running(home, unix_now_ms());
  const std::optional<std::string> base =
      status && status->engine ? loopback_engine_base(*status->engine) : std::nullopt;
  if (status && lends_engine(*status) && status->file && base && status->model) {
    add_unique_hostable(list, {model_label(*status->model, status->family), fs::path(*status->file), {}, std::nullopt,
                               std::pair(*base, *status->model)});
  }
  if (auto launch = read_host_launch(home, false)) {
    auto file = launch_gguf(launch->args);
    std::error_code ec;
    if (file && fs::is_regular_file(*file, ec)) {
      std::string label = file->has_stem() ? local_models::lossy_path_text(file->stem()) : local_models::lossy_path_text(*file);
      // The vision file as listed beside the model is kept by its real path, as the
      // local model files keep theirs, and only while it is there.
      std::optional<fs::path> vision = local_models::find_vision_file(*file);
      if (vision) vision = local_models::canonical_existing_file(*vision);
      add_unique_hostable(list, {label, *file, {}, std::move(vision), std::nullopt});
    }
  }
  for (auto& f : local_models::local_model_files(roots))
    add_unique_hostable(list, {f.name, f.path, f.files, f.vision, std::nullopt});
  return list;
}

}  // namespace tovrin::app::hosting
