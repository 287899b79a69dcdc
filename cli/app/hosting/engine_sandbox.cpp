// The engine's sandbox: bubblewrap's argument list for one launch and the check
// that bubblewrap can make a sandbox here.
#include <sys/stat.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/agent/sandbox/helper_check.hpp"
#include "cli/app/hosting/engine_launch.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEngineHelperMount = "/tmp/.tovrin-sandbox";

// `root` joined with an absolute path, its leading "/" taken off.
fs::path under_root(const fs::path& root, const fs::path& path) {
  fs::path relative = path.relative_path();
  return root / relative;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<fs::path> folder_entries_sorted(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> engine_gpu_devices(const fs::path& dev, bool gpu_build) {
  std::vector<fs::path> out;
  for (const fs::path& entry : folder_entries_sorted(dev)) {
    const std::string name = to_valid_utf8(entry.filename().string());
    const bool nvidia = name.size() >= 6 && name.starts_with("nvidia") && !is_dir(entry);
    if (nvidia || name == "kfd" || (gpu_build && name == "dxg")) out.push_back(entry);
  }
  for (const char* sub : {"nvidia-caps", "dri"})
    for (const fs::path& entry : folder_entries_sorted(dev / sub)) out.push_back(entry);
  return out;
}

std::vector<fs::path> engine_sandbox_writable(const EngineLaunch& launch) { return {launch.folder, "/tmp", "/dev"}; }

std::vector<std::string> engine_sandbox_args(const EngineLaunch& launch, const fs::path& root, const fs::path& self) {
  std::vector<std::string> a{"--new-session", "--die-with-parent"};
  for (const char* top : {"usr", "etc"})
    if (is_dir(root / top)) a.insert(a.end(), {"--ro-bind", std::string("/") + top, std::string("/") + top});
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const fs::path p = root / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(p, ec);
      if (!ec) a.insert(a.end(), {"--symlink", target.string(), std::string("/") + name});
    } else if (is_dir(p)) {
      a.insert(a.end(), {"--ro-bind", std::string("/") + name, std::string("/") + name});
    }
  }
  for (const fs::path& f : launch.sandbox_folders)
    if (is_dir(under_root(root, f))) a.insert(a.end(), {"--ro-bind", f.string(), f.string()});
  a.insert(a.end(), {"--ro-bind-try", "/sys", "/sys", "--proc", "/proc", "--dev", "/dev"});
  const fs::path dev_root = root / "dev";
  for (const fs::path& d : engine_gpu_devices(dev_root, launch.variant != EngineVariant::cpu)) {
    const std::string path = (fs::path("/dev") / d.lexically_relative(dev_root)).string();
    a.insert(a.end(), {"--dev-bind", path, path});
  }
  // The helper is this program itself; bound after the fresh /tmp, so a copy of the
  // program under /tmp or the home folder is still there inside.
  a.insert(a.end(), {"--tmpfs", "/tmp", "--ro-bind", self.string(), std::string(kEngineHelperMount)});
  std::vector<fs::path> own{launch.program.parent_path()};
  if (launch.serving_plugin) own.push_back(*launch.serving_plugin);
  own.push_back(launch.model);
  own.insert(own.end(), launch.model_files.begin(), launch.model_files.end());
  if (launch.vision) own.push_back(*launch.vision);
  if (auto repo = model_repository_folder(launch.model)) own.push_back(*repo);
  for (const fs::path& p : own) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  const std::string folder = launch.folder.string();
  a.insert(a.end(), {"--bind", folder, folder, "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                     "--unshare-net", "--chdir", folder, "--cap-drop", "ALL", "--", std::string(kEngineHelperMount),
                     agent::kSandboxHelperWord});
  for (const fs::path& w : engine_sandbox_writable(launch)) a.insert(a.end(), {"--write", w.string()});
  a.insert(a.end(), {"--serve", (launch.folder / "engine.sock").string(), std::to_string(launch.port), "--",
                     launch.program.string()});
  return a;
}

EngineSandboxCheck engine_sandbox_check() {
  const agent::SandboxKind& kind = agent::sandbox_kind();
  EngineSandboxCheck out;
  if (auto* b = std::get_if<agent::SandboxBubblewrap>(&kind)) {
    out.bwrap = b->bwrap;
    out.self = b->helper;
  } else if (auto* m = std::get_if<agent::SandboxMissing>(&kind)) {
    out.reason = m->reason;
  } else {
    out.reason = std::string(agent::kBubblewrapMissing);
  }
  return out;
}

}  // namespace tovrin::app::hosting
