// Starting the engine: its folder, environment, arguments and child process.
#include "cli/app/hosting/engine_launch.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/engine_book.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "network/net/listening_watch.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kEngineFolderMode = 0700;

Status private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("making " + folder.string()));
  if (::chmod(folder.c_str(), kEngineFolderMode) != 0)
    return fail(Error::from_errno(errno).context("making " + folder.string() + " private"));
  return {};
}

Status write_plugin_files(const fs::path& folder) {
  TOVRIN_TRY_STATUS(files::write_file_atomic(folder / "plugin.json", "{}\n", 0600));
  const fs::path receipts = engine_receipts_path(folder);
  std::error_code ec;
  if (fs::exists(receipts, ec)) {
    const fs::path aside = folder / fmt::format("receipts-{}.jsonl", unix_now_ms());
    fs::rename(receipts, aside, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("setting " + receipts.string() + " aside"));
  }
  return {};
}

Status engine_folders_prepare(const EngineLaunch& launch) {
  for (const char* sub : {"home", "tmp"}) TOVRIN_TRY_STATUS(private_folder(launch.folder / sub));
  const fs::path hub = launch.folder / "hub";
  std::error_code ec;
  struct stat st {};
  if (::lstat(hub.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) fs::remove(hub, ec);
    else fs::remove_all(hub, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("clearing " + hub.string()));
  }
  TOVRIN_TRY_STATUS(private_folder(hub));
  if (auto repo = model_repository_folder(launch.model)) {
    fs::create_directory_symlink(*repo, hub / repo->filename(), ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("linking the model's folder into " + hub.string()));
  }
  return {};
}

Result<int> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context(fmt::format("the engine's port {} is taken", port)));
  }
  return fd;
}

void set_env(Environment& env, const std::string& name, const std::string& value) { env[name] = value; }

}  // namespace

RunningEngine::~RunningEngine() = default;

fs::path engine_log_path(const fs::path& folder) { return folder / "engine.log"; }
fs::path engine_home_path(const fs::path& folder) { return folder / "home"; }
fs::path engine_receipts_path(const fs::path& folder) { return folder / "receipts.jsonl"; }

std::optional<fs::path> model_repository_folder(const fs::path& model) {
  for (fs::path p = model; !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (name.size() >= 8 && name.starts_with("models--") && to_valid_utf8(name) == name) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::string> search_path_join(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (f.find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += ':';
    out += f;
  }
  return out;
}

std::optional<std::string> engine_sandbox_path_var(const std::vector<fs::path>& program_folders) {
  std::vector<std::string> folders;
  for (const auto& f : program_folders) folders.push_back(f.string());
  const auto joined = search_path_join(folders);
  if (!joined) return std::nullopt;
  return folders.empty() ? std::string("/usr/bin:/bin") : "/usr/bin:/bin:" + *joined;
}

std::optional<std::string> engine_library_path_var(const std::vector<fs::path>& library_folders,
                                                   std::optional<std::string_view> inherited) {
  if (library_folders.empty()) return std::nullopt;
  std::vector<std::string> folders;
  for (const auto& f : library_folders) folders.push_back(f.string());
  if (inherited)
    for (auto& piece : colon_list_collect(*inherited)) folders.push_back(std::move(piece));
  return search_path_join(folders);
}

std::vector<std::string> colon_list_collect(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) colon = text.size();
    if (colon > start) out.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

std::vector<std::string> engine_command_args(const EngineLaunch& l) {
  std::vector<std::string> a{"serve", "--local-model-only", "--gguf", l.model.string(), "--port", std::to_string(l.port)};
  if (l.vision) a.insert(a.end(), {"--mmproj", l.vision->string()});
  if (l.serving_plugin)
    a.insert(a.end(), {"--native-serving-plugin", l.serving_plugin->string(), "--native-serving-plugin-config",
                       (l.folder / "plugin.json").string(), "--native-serving-plugin-state", l.folder.string(),
                       "--native-serving-plugin-deadline-ms", "5"});
  a.insert(a.end(), {"--log-format", "json"});
  if (l.window) a.insert(a.end(), {"--ctx-size", std::to_string(*l.window)});
  a.insert(a.end(), l.engine_args.begin(), l.engine_args.end());
  return a;
}

std::string host_log_stamp() { return net::time_stamp(unix_now_ms()); }

Result<RunningEngine> engine_launch(const Executor& executor, const EngineLaunch& l) {
  TOVRIN_TRY_STATUS(private_folder(l.folder));
  if (l.serving_plugin) TOVRIN_TRY_STATUS(write_plugin_files(l.folder));
  const fs::path log = engine_log_path(l.folder);
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return fail(Error::from_errno(errno).context("opening " + log.string()));
  struct LogCloser {
    int fd;
    ~LogCloser() { ::close(fd); }
  } log_closer{log_fd};
  if (l.program.parent_path().empty()) return fail("the quellan binary has no folder");
  TOVRIN_TRY_STATUS(engine_folders_prepare(l));
  SpawnOptions options;
  RunningEngine engine;
  if (l.sandbox) {
    const EngineSandboxCheck check = engine_sandbox_check();
    if (!check.usable())
      return fail(fmt::format("the engine's sandbox can't run here: {}; host here only for development, with --no-sandbox",
                              check.reason));
    options.program = check.bwrap->string();
    options.args = engine_sandbox_args(l, "/", *check.self);
    // The guard ends what bubblewrap leaves of the sandbox when this process ends.
    options.guard_group = true;
    const Environment mine = current_environment();
    if (auto path = engine_sandbox_path_var(l.program_folders)) set_env(options.env, "PATH", *path);
    if (auto libs = engine_library_path_var(l.library_folders, std::nullopt)) set_env(options.env, "LD_LIBRARY_PATH", *libs);
    for (const char* name : {"CUDA_VISIBLE_DEVICES", "NVIDIA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES",
                             "ROCR_VISIBLE_DEVICES", "LANG", "LC_ALL"})
      if (auto it = mine.find(name); it != mine.end()) set_env(options.env, name, it->second);
    auto listener = listen_loopback(l.port);
    if (!listener) return std::unexpected(std::move(listener).error());
    engine.forwarder = PortForwarder::start(executor, *listener, l.port, l.folder / "engine.sock");
  } else {
    // Outside the sandbox nothing else ties the engine to this process: without the
    // tether a host that is killed would leave it running.
    options.program = l.program.string();
    options.die_with_parent = true;
    options.env = current_environment();
    std::optional<std::string_view> inherited;
    if (auto it = options.env.find("LD_LIBRARY_PATH"); it != options.env.end()) inherited = it->second;
    if (auto libs = engine_library_path_var(l.library_folders, inherited)) set_env(options.env, "LD_LIBRARY_PATH", *libs);
  }
  for (const auto& [name, value] : l.env) set_env(options.env, name, value);
  std::error_code ec;
  if (fs::is_directory(l.program.parent_path() / "native-runtimes", ec))
    set_env(options.env, "QUELLAN_NATIVE_RUNTIME_MANIFEST_URL",
            "tovrin-none://the-runtime-beside-the-engine/native-runtimes.json");
  set_env(options.env, "QUELLAN_AGENT_SESSION_HEADER", "x-tovrin-job");
  set_env(options.env, "HOME", engine_home_path(l.folder).string());
  set_env(options.env, "TMPDIR", (l.folder / "tmp").string());
  set_env(options.env, "HF_HUB_CACHE", (l.folder / "hub").string());
  set_env(options.env, "QUELLAN_RUNTIME_ROOT", (l.folder / "runtime").string());
  for (auto& word : engine_command_args(l)) options.args.push_back(std::move(word));
  options.cwd = l.folder;
  options.stdin_from = StdinFrom::Null;
  options.stdout_to = OutputTo::File;
  options.stderr_to = OutputTo::File;
  options.stdout_fd = log_fd;
  options.stderr_fd = log_fd;
  auto child = Process::spawn(executor, options);
  if (!child) {
    if (engine.forwarder) engine.forwarder->abort();
    // The spawn's own error already reads "starting {program}"; in the sandbox that
    // program is bubblewrap, so the engine is named above it.
    if (!l.sandbox) return std::unexpected(std::move(child).error());
    return std::unexpected(std::move(child).error().context("starting " + l.program.string()));
  }
  engine.child = std::make_shared<Process>(std::move(*child));
  engine.started = std::chrono::steady_clock::now();
  return engine;
}

Result<RunningEngine> engine_launch_announced(const Executor& executor, EngineBook& book, const EngineLaunch& launch) {
  book.book_clear_model();
  auto engine = engine_launch(executor, launch);
  if (!engine) return engine;
  const std::string line = fmt::format("{} (o_o)  loading {} … (engine log: {})\n", host_log_stamp(),
                                       outside_line(path_for_display(launch.model)),
                                       outside_line(path_for_display(engine_log_path(launch.folder))));
  write_stdout(line);
  return engine;
}

}  // namespace tovrin::app::hosting
