// GPU probes, the engine build chosen from them, the sandbox's needs for a
// build, and the model's place read from the engine's log.
#include "cli/app/local_models/gpu.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/local_models/paths.hpp"
#include "cli/app/settings/command_helpers.hpp"

namespace tovrin::app::local_models {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLibraryFolders[] = {"usr/lib/x86_64-linux-gnu", "usr/lib64", "usr/lib",
                                                "lib/x86_64-linux-gnu", "lib64"};
constexpr std::pair<std::uint32_t, std::uint32_t> kCuda12[] = {{6, 1}, {7, 5}, {8, 0}, {8, 6}, {8, 7}, {8, 9}, {9, 0}};
constexpr std::pair<std::uint32_t, std::uint32_t> kCuda13[] = {{7, 5}, {8, 0}, {8, 6},  {8, 7},  {8, 9},
                                                               {9, 0}, {10, 0}, {10, 3}, {12, 0}, {12, 1}};
constexpr std::string_view kAmdTargets[] = {"gfx90a",  "gfx942",  "gfx1100", "gfx1101", "gfx1102",
                                             "gfx1103", "gfx1151", "gfx1200", "gfx1201"};
constexpr std::string_view kRocmLibraries[] = {"libamdhip64.so.7", "librocblas.so.5", "libhipblas.so.3"};
constexpr std::string_view kQueryNew = "--query-gpu=name,driver_version,compute_cap,memory.total";
constexpr std::string_view kQueryOld = "--query-gpu=name,driver_version,memory.total";
constexpr std::string_view kCsv = "--format=csv,noheader,nounits";

fs::path under(const fs::path& root, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return root / std::string(path);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  if (text.starts_with('+')) text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = text.find(at);
    parts.push_back(text.substr(0, i));
    if (i == std::string_view::npos) return parts;
    text.remove_prefix(i + 1);
  }
}

bool has_gpu_row(std::string_view text) {
  for (auto line : split(text, '\n'))
    if (gpu_query_line_parse(line)) return true;
  return false;
}

std::optional<std::string> gpu_query_run(const GpuProbeSystem& system, const std::string& program,
                                         std::string_view query) {
  auto out = nvidia_smi_query(system, program, query, kCsv);
  if (!out || !has_gpu_row(*out)) return std::nullopt;
  return out;
}

bool libraries_in(const fs::path& lib) {
  return std::all_of(std::begin(kRocmLibraries), std::end(kRocmLibraries),
                     [&](std::string_view name) { return path_exists(lib / std::string(name)); });
}

std::optional<fs::path> rocm_search(const fs::path& root) {
  std::vector<fs::path> candidates = {under(root, "/opt/rocm")};
  std::vector<fs::path> versions;
  std::error_code ec;
  for (fs::directory_iterator it(under(root, "/opt"), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with("rocm-7")) versions.push_back(it->path());
  std::sort(versions.begin(), versions.end());
  candidates.insert(candidates.end(), versions.rbegin(), versions.rend());
  for (const auto& candidate : candidates) {
    if (!libraries_in(candidate / "lib")) continue;
    std::error_code canon;
    fs::path resolved = fs::canonical(candidate, canon);
    return canon ? candidate : resolved;
  }
  for (auto lib : kLibraryFolders)
    if (libraries_in(under(root, lib))) return fs::path("/usr");
  return std::nullopt;
}

std::vector<std::string> gfx_targets(const fs::path& root) {
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(under(root, "/sys/class/kfd/kfd/topology/nodes"), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    nodes.push_back(it->path());
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> targets;
  for (const auto& node : nodes)
    if (auto read = amd_gpu_node_read(node)) targets.push_back(read->second);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

bool any_nvidia(const GpuKind& kind) {
  return kind.nvidia_device_files || kind.wsl_libcuda || !kind.nvidia_gpus.empty();
}

std::string capability_text(const NvidiaGpu& gpu) {
  if (!gpu.compute_capability) return "unknown";
  return fmt::format("{}.{}", gpu.compute_capability->first, gpu.compute_capability->second);
}

}  // namespace

std::optional<std::string> nvidia_smi_query(const GpuProbeSystem& system, const std::string& program,
                                            std::string_view first, std::string_view second) {
  if (!system.run) return std::nullopt;
  auto out = system.run(program, {std::string(first), std::string(second)});
  if (!out || out->empty()) return std::nullopt;
  return to_valid_utf8(*out);
}

std::optional<std::string> nvidia_gpus_query(const GpuProbeSystem& system) {
  const std::string program = nvidia_smi_path(system);
  // Drivers that don't know compute_cap are asked again without it.
  auto text = gpu_query_run(system, program, kQueryNew);
  if (!text) text = gpu_query_run(system, program, kQueryOld);
  return text;
}

GpuProbeSystem gpu_probe_system() {
  GpuProbeSystem system;
  system.run = [](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
    auto runtime = Runtime::create(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
    if (!runtime) return std::nullopt;
    RunLimits limits;
    limits.output_cap = 1 << 20;
    limits.timeout = std::chrono::seconds(30);
    auto ran = (*runtime)->block_on(run_to_end(program, args, current_environment(), std::nullopt, limits));
    (*runtime)->shutdown();
    if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
    return std::move(ran->out.bytes);
  };
  return system;
}

std::optional<NvidiaGpu> gpu_query_line_parse(std::string_view line) {
  auto fields = split(line, ',');
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  for (auto& f : fields) f = trim_white_space(f);
  auto memory = number<std::uint64_t>(fields.back());
  if (!memory) return std::nullopt;
  // The name and driver version are nvidia-smi's words, shown on this program's lines.
  NvidiaGpu gpu{outside_line(fields[0]), outside_line(fields[1]), *memory, std::nullopt};
  if (fields.size() == 4) {
    auto parts = split(fields[2], '.');
    if (parts.size() == 2) {
      auto major = number<std::uint32_t>(parts[0]);
      auto minor = number<std::uint32_t>(parts[1]);
      if (major && minor) gpu.compute_capability = std::pair(*major, *minor);
    }
  }
  return gpu;
}

std::optional<std::string> amd_gpu_target_name(std::string_view properties) {
  for (auto line : split(properties, '\n')) {
    if (!line.starts_with("gfx_target_version")) continue;
    auto n = number<std::uint32_t>(trim_white_space(line.substr(std::string_view("gfx_target_version").size())));
    if (!n) continue;  // a line whose number doesn't read is passed over
    if (*n == 0) return std::nullopt;
    return fmt::format("gfx{}{}{:x}", *n / 10000, (*n / 100) % 100, *n % 100);
  }
  return std::nullopt;
}

bool amd_gpu_target_supported(std::string_view target) {
  return std::find(std::begin(kAmdTargets), std::end(kAmdTargets), target) != std::end(kAmdTargets);
}

std::optional<std::pair<std::string, std::string>> amd_gpu_node_read(const fs::path& node) {
  auto text = read_small_text_file(node / "properties");
  if (!text) return std::nullopt;
  auto target = amd_gpu_target_name(*text);
  if (!target) return std::nullopt;
  return std::pair(to_valid_utf8(node.string()), std::move(*target));
}

std::string nvidia_smi_path(const GpuProbeSystem& system) {
  const fs::path wsl_smi = under(system.root, "/usr/lib/wsl/lib/nvidia-smi");
  if (path_exists(under(system.root, "/dev/dxg")) && regular(wsl_smi)) return wsl_smi.string();
  if (std::optional<fs::path> found = hosting::find_on_path("nvidia-smi")) return found->string();
  if (regular(wsl_smi)) return wsl_smi.string();
  return "nvidia-smi";
}

GpuKind gpu_detect(const GpuProbeSystem& system) {
  const fs::path& root = system.root;
  GpuKind kind;
  kind.nvidia_device_files = path_exists(under(root, "/dev/nvidia0")) || path_exists(under(root, "/dev/nvidiactl"));
  kind.wsl_dxg = path_exists(under(root, "/dev/dxg"));
  if (kind.wsl_dxg) {
    std::error_code ec;
    for (fs::directory_iterator it(under(root, "/usr/lib/wsl/lib"), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("libcuda.so")) {
        kind.wsl_libcuda = true;
        break;
      }
    }
  }
  if (kind.nvidia_device_files || kind.wsl_libcuda) {
    if (auto text = nvidia_gpus_query(system))
      for (auto line : split(*text, '\n'))
        if (auto gpu = gpu_query_line_parse(line)) kind.nvidia_gpus.push_back(std::move(*gpu));
  }
  kind.libcuda_found = kind.wsl_libcuda || std::any_of(std::begin(kLibraryFolders), std::end(kLibraryFolders),
                                                       [&](std::string_view lib) {
                                                         return path_exists(under(root, lib) / "libcuda.so.1");
                                                       });
  kind.amd_kfd = path_exists(under(root, "/dev/kfd"));
  if (kind.amd_kfd) {
    kind.amd_gfx_targets = gfx_targets(root);
    kind.rocm_folder = rocm_search(root);
    kind.opt_amdgpu = folder(under(root, "/opt/amdgpu"));
  }
  return kind;
}

std::optional<std::uint32_t> nvidia_driver_major(const NvidiaGpu& gpu) {
  std::string_view v = gpu.driver_version;
  return number<std::uint32_t>(trim_white_space(v.substr(0, v.find('.'))));
}

std::string gpu_words(const GpuKind& kind) {
  const std::string suffix = kind.wsl_dxg ? " through WSL2" : "";
  auto gb = [](std::uint64_t mib) { return fmt::format("{:.0f} GB", double(mib) / 1024.0); };
  if (any_nvidia(kind)) {
    const auto& gpus = kind.nvidia_gpus;
    if (gpus.size() == 1)
      return fmt::format("an {} ({}, driver {}){}", gpus[0].name, gb(gpus[0].memory_mib), gpus[0].driver_version, suffix);
    if (gpus.size() > 1) {
      std::vector<std::string> names;
      std::uint64_t total = 0;
      for (const auto& g : gpus) {
        names.push_back(g.name);
        total += g.memory_mib;
      }
      return fmt::format("{} NVIDIA GPUs ({}, {} together, driver {}){}", gpus.size(), fmt::join(names, ", "), gb(total),
                         gpus[0].driver_version, suffix);
    }
    return fmt::format("an NVIDIA GPU{}, whose driver didn't answer (nvidia-smi)", suffix);
  }
  if (kind.amd_kfd) {
    if (kind.amd_gfx_targets.empty()) return "an AMD GPU (/dev/kfd)";
    return fmt::format("an AMD GPU ({})", fmt::join(kind.amd_gfx_targets, ", "));
  }
  if (kind.wsl_dxg) return "WSL2, with no NVIDIA GPU from Windows (no /usr/lib/wsl/lib/libcuda.so)";
  return "no GPU tovrin can use";
}

std::optional<std::string> gpu_names(const GpuKind& kind) {
  std::vector<std::string> names;
  for (const auto& g : kind.nvidia_gpus) names.push_back(g.name);
  if (names.empty()) names = kind.amd_gfx_targets;
  if (names.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(names, ", "));
}

std::variant<EngineVariantChoice, std::string> cuda_engine_choice(const std::vector<NvidiaGpu>& gpus, bool wsl_dxg) {
  if (gpus.empty())
    return std::string("NVIDIA's driver didn't answer (nvidia-smi): check `nvidia-smi` works, or ask for the GPU's "
                       "engine with --engine-variant cuda-12");
  const std::uint32_t driver = nvidia_driver_major(gpus[0]).value_or(0);
  const std::uint32_t m12 = wsl_dxg ? 528 : 525;
  auto too_old = [&](std::uint32_t least) {
    return fmt::format("NVIDIA's driver {} is older than this GPU's engine needs ({} or later): update it from "
                       "NVIDIA's driver downloads (nvidia.com/drivers){}, then host again",
                       gpus[0].driver_version, least, wsl_dxg ? " on Windows" : "");
  };
  auto in = [](const auto& list, const NvidiaGpu& g) {
    return g.compute_capability && std::find(std::begin(list), std::end(list), *g.compute_capability) != std::end(list);
  };
  if (std::none_of(gpus.begin(), gpus.end(), [](const auto& g) { return g.compute_capability.has_value(); }))
    return too_old(m12);
  if (std::any_of(gpus.begin(), gpus.end(), [&](const auto& g) { return in(kCuda12, g); })) {
    if (driver >= m12) return EngineVariantChoice::cuda_12;
    return too_old(m12);
  }
  if (std::any_of(gpus.begin(), gpus.end(), [&](const auto& g) { return in(kCuda13, g); })) {
    if (driver >= 580) return EngineVariantChoice::cuda_13;
    return too_old(580);
  }
  std::vector<std::string> caps;
  for (const auto& g : gpus) caps.push_back(capability_text(g));
  return fmt::format("tovrin' NVIDIA engines aren't built for its compute capability, {} (they run on 6.1, 7.5, 8.x, "
                     "9.0, 10.x and 12.x)",
                     fmt::join(caps, ", "));
}

EngineChoice gpu_requirement_missing(std::string label, std::string missing) {
  EngineChoice choice;
  choice.gpu_words = std::move(label);
  choice.reason = std::move(missing);
  return choice;
}

EngineChoice gpu_requirement_met(std::string label, std::optional<std::string> note, EngineVariantChoice variant) {
  EngineChoice choice;
  choice.gpu_words = std::move(label);
  choice.note = std::move(note);
  choice.variant = variant;
  return choice;
}

EngineChoice gpu_engine_requirements(const GpuKind& kind, EngineVariantChoice requested) {
  EngineChoice choice;
  choice.gpu_words = gpu_words(kind);
  switch (requested) {
    case EngineVariantChoice::cpu: choice.reason = "you asked for it"; return choice;
    case EngineVariantChoice::cuda_12:
    case EngineVariantChoice::cuda_13:
    case EngineVariantChoice::rocm: return gpu_requirement_met(choice.gpu_words, "as you asked", requested);
    case EngineVariantChoice::cuda: {
      auto cuda = cuda_engine_choice(kind.nvidia_gpus, kind.wsl_dxg);
      if (auto* v = std::get_if<EngineVariantChoice>(&cuda)) return gpu_requirement_met(choice.gpu_words, std::nullopt, *v);
      return gpu_requirement_met(choice.gpu_words, "as you asked, though " + std::get<std::string>(cuda),
                                 EngineVariantChoice::cuda_12);
    }
    case EngineVariantChoice::automatic: break;
  }
  if (any_nvidia(kind)) {
    if (!kind.libcuda_found) {
      return gpu_requirement_missing(choice.gpu_words,
                                     "NVIDIA's CUDA library (libcuda.so.1) isn't in the system's library folders: "
                                     "install the driver's CUDA part (on Ubuntu, sudo ubuntu-drivers install), then "
                                     "host again");
    }
    auto cuda = cuda_engine_choice(kind.nvidia_gpus, kind.wsl_dxg);
    if (auto* v = std::get_if<EngineVariantChoice>(&cuda)) return gpu_requirement_met(choice.gpu_words, std::nullopt, *v);
    return gpu_requirement_missing(choice.gpu_words, std::get<std::string>(cuda));
  }
  if (kind.amd_kfd) {
    if (!kind.rocm_folder) {
      return gpu_requirement_missing(choice.gpu_words,
                                     "ROCm 7 isn't installed, which tovrin' AMD engine needs (libamdhip64.so.7): "
                                     "install it from AMD (rocm.docs.amd.com), then host again");
    }
    std::vector<std::string> unlisted;
    for (const auto& t : kind.amd_gfx_targets)
      if (!amd_gpu_target_supported(t)) unlisted.push_back(t);
    if (!unlisted.empty()) {
      return gpu_requirement_missing(
          choice.gpu_words, fmt::format("tovrin' AMD engine isn't built for {} (it runs where every AMD GPU is one of {})",
                                        fmt::join(unlisted, ", "), fmt::join(kAmdTargets, ", ")));
    }
    return gpu_requirement_met(choice.gpu_words, std::nullopt, EngineVariantChoice::rocm);
  }
  return choice;
}

EngineGpuAccess gpu_library_folders(const GpuKind& kind, EngineVariantChoice chosen) {
  EngineGpuAccess access;
  if (chosen == EngineVariantChoice::cuda_12 || chosen == EngineVariantChoice::cuda_13) {
    if (kind.wsl_libcuda) {
      access.bind_folders = {"/usr/lib/wsl"};
      access.library_folders = {"/usr/lib/wsl/lib"};
      access.program_folders = {"/usr/lib/wsl/lib"};
    }
    std::vector<std::string> arches;
    for (const auto& g : kind.nvidia_gpus)
      if (g.compute_capability) arches.push_back(fmt::format("{}{}", g.compute_capability->first, g.compute_capability->second));
    if (!arches.empty()) access.environment.emplace_back("QUELLAN_CUDA_GPU_ARCHES", fmt::format("{}", fmt::join(arches, ",")));
  } else if (chosen == EngineVariantChoice::rocm) {
    if (kind.rocm_folder && !kind.rocm_folder->string().starts_with("/usr")) {
      access.bind_folders.push_back(*kind.rocm_folder);
      access.library_folders.push_back(*kind.rocm_folder / "lib");
    }
    if (kind.opt_amdgpu) {
      access.bind_folders.emplace_back("/opt/amdgpu");
      access.library_folders.emplace_back("/opt/amdgpu/lib/x86_64-linux-gnu");
    }
  }
  return access;
}

std::string_view engine_name(EngineVariantChoice variant) {
  switch (variant) {
    case EngineVariantChoice::cuda_12: return "tovrin' NVIDIA engine (CUDA 12)";
    case EngineVariantChoice::cuda_13: return "tovrin' NVIDIA engine (CUDA 13)";
    case EngineVariantChoice::rocm: return "tovrin' AMD engine (ROCm 7)";
    default: return "tovrin' CPU engine";
  }
}

std::string host_memory_reason_line(const EngineChoice& choice) {
  std::string line = fmt::format("{}: hosting uses {}", choice.gpu_words, engine_name(choice.variant));
  if (choice.reason) line += ", since " + *choice.reason;
  if (choice.note) line += " (" + *choice.note + ")";
  return line;
}

std::optional<std::string> engine_gpu_offload_words(std::string_view log) {
  constexpr std::string_view kMark = "load_tensors: offloaded ";
  const auto lines = split(log, '\n');
  std::optional<size_t> last, previous;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(kMark) != std::string_view::npos) {
      previous = last;
      last = i;
    }
  if (!last) return std::nullopt;
  std::string_view rest = lines[*last].substr(lines[*last].find("offloaded ") + 10);
  rest = rest.substr(0, rest.find_first_of(" \t"));  // up to the first blank: a space or a tab
  auto counts = split(rest, '/');
  if (counts.size() != 2) return std::nullopt;
  auto n = number<std::uint32_t>(counts[0]);
  auto m = number<std::uint32_t>(counts[1]);
  if (!n || !m) return std::nullopt;
  std::vector<std::string> devices;
  for (size_t i = previous ? *previous + 1 : 0; i < *last; ++i) {
    size_t at = lines[i].find("using device ");
    if (at == std::string_view::npos) continue;
    std::string_view label = lines[i].substr(at + 13);
    if (size_t dash = label.find(" - "); dash != std::string_view::npos) label = label.substr(0, dash);
    label = trim_white_space(label);
    if (size_t paren = label.find(") ("); paren != std::string_view::npos) label = label.substr(0, paren + 1);
    // The label is the engine's words, printed on the host's own lines.
    std::string clean = outside_line(label);
    if (std::find(devices.begin(), devices.end(), clean) == devices.end()) devices.push_back(std::move(clean));
  }
  if (*n == 0) return fmt::format("the model is on the CPU: none of its {} layers is on a GPU", *m);
  if (devices.empty()) return fmt::format("the model is on the GPU: {} of {} layers", *n, *m);
  return fmt::format("the model is on the GPU: {}, {} of {} layers", fmt::join(devices, ", "), *n, *m);
}

std::optional<std::string> nvidia_uvm_prepare(const GpuKind& kind, const GpuProbeSystem& system) {
  const fs::path uvm = under(system.root, "/dev/nvidia-uvm");
  if (!kind.nvidia_device_files || path_exists(uvm)) return std::nullopt;
  fs::path tool = under(system.root, "/usr/bin/nvidia-modprobe");
  if (!regular(tool)) tool = under(system.root, "/usr/sbin/nvidia-modprobe");
  if (!regular(tool))
    return "/dev/nvidia-uvm isn't there, and there's no nvidia-modprobe to make it: CUDA may not start in the engine's "
           "sandbox";
  auto ran = system.run ? system.run(tool.string(), {"-u", "-c=0"}) : std::nullopt;
  if (!ran || !path_exists(uvm))
    return "/dev/nvidia-uvm isn't there, and nvidia-modprobe couldn't make it: CUDA may not start in the engine's "
           "sandbox";
  return "made /dev/nvidia-uvm with nvidia-modprobe, as CUDA needs";
}

}  // namespace tovrin::app::local_models
