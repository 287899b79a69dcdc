// What GPU this computer has, which engine build runs on it and why, what the
// engine's sandbox must let through for that build, and where a loaded model
// landed according to the engine's log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/app/local_models/memory.hpp"

namespace tovrin::app::local_models {

struct NvidiaGpu {
  std::string name;
  std::string driver_version;
  std::uint64_t memory_mib = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> compute_capability;
  bool operator==(const NvidiaGpu&) const = default;
};

struct GpuKind {
  std::vector<NvidiaGpu> nvidia_gpus;
  std::vector<std::string> amd_gfx_targets;
  std::optional<std::filesystem::path> rocm_folder;
  bool nvidia_device_files = false;
  bool wsl_dxg = false;
  bool wsl_libcuda = false;
  bool libcuda_found = false;
  bool amd_kfd = false;
  bool opt_amdgpu = false;
};

struct EngineChoice {
  std::string gpu_words;
  std::optional<std::string> reason;
  std::optional<std::string> note;
  EngineVariantChoice variant = EngineVariantChoice::cpu;
};

struct EngineGpuAccess {
  std::vector<std::filesystem::path> bind_folders;
  std::vector<std::filesystem::path> library_folders;
  std::vector<std::filesystem::path> program_folders;
  std::vector<std::pair<std::string, std::string>> environment;
};

/// Where the probes look and how nvidia-smi is run: the root folder ("/" on
/// this computer; tests give a folder of their own) and a runner that gives a
/// program's standard output when it exits with 0.
struct GpuProbeSystem {
  std::filesystem::path root = "/";
  std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)> run;
};
/// This computer, nvidia-smi run with a 30 s limit. Blocking.
GpuProbeSystem gpu_probe_system();
/// nvidia-smi at `program` run with the two arguments: its output as text
/// (bytes that aren't UTF-8 replaced), or nothing when it can't start, doesn't
/// exit with 0 or says nothing. Blocking.
/// nvidia-smi's rows of the GPUs (name, driver, compute capability when the
/// driver knows it, memory), or nothing. Blocking.
std::optional<std::string> nvidia_gpus_query(const GpuProbeSystem& system = gpu_probe_system());
std::optional<std::string> nvidia_smi_query(const GpuProbeSystem& system, const std::string& program,
                                            std::string_view first, std::string_view second);

/// Every probe in order. Blocking.
GpuKind gpu_detect(const GpuProbeSystem& system = gpu_probe_system());
/// "name, driver, [capability,] memory" of nvidia-smi's CSV answer, or nothing.
std::optional<NvidiaGpu> gpu_query_line_parse(std::string_view line);
/// "gfx1100" and the like from a KFD node's properties; nothing for a processor.
std::optional<std::string> amd_gpu_target_name(std::string_view properties);
/// One KFD topology node folder: its path as text and its GPU target, or
/// nothing when its properties don't read or name no target. Blocking.
std::optional<std::pair<std::string, std::string>> amd_gpu_node_read(const std::filesystem::path& node);
/// Whether tovrin' AMD engine is built for the target. Pure.
bool amd_gpu_target_supported(std::string_view target);
std::string nvidia_smi_path(const GpuProbeSystem& system);
std::optional<std::uint32_t> nvidia_driver_major(const NvidiaGpu& gpu);

std::string gpu_words(const GpuKind& kind);
std::optional<std::string> gpu_names(const GpuKind& kind);
/// The NVIDIA build (cuda_12 or cuda_13) that runs here, or the reason none does.
std::variant<EngineVariantChoice, std::string> cuda_engine_choice(const std::vector<NvidiaGpu>& gpus, bool wsl_dxg);
/// The CPU engine, with the words saying what the GPU engine lacks here. Pure.
EngineChoice gpu_requirement_missing(std::string label, std::string missing);
/// The GPU engine build `variant`, which has all it needs here, with a note
/// when there is one ("as you asked"). Pure.
EngineChoice gpu_requirement_met(std::string label, std::optional<std::string> note, EngineVariantChoice variant);
/// The engine build for the request (auto, cuda, or one build by name) with the
/// GPU in words and why, or the note on a build asked for. Pure.
EngineChoice gpu_engine_requirements(const GpuKind& kind, EngineVariantChoice requested);
/// `gpu_engine_requirements` under the name hosting and the run commands call it by.
inline EngineChoice gpu_engine_check(const GpuKind& kind, EngineVariantChoice requested) {
  return gpu_engine_requirements(kind, requested);
}
EngineGpuAccess gpu_library_folders(const GpuKind& kind, EngineVariantChoice chosen);
/// "tovrin' CPU engine" and the like.
std::string_view engine_name(EngineVariantChoice variant);
std::string host_memory_reason_line(const EngineChoice& choice);
std::optional<std::string> engine_gpu_offload_words(std::string_view log);
/// Makes /dev/nvidia-uvm when it is missing; the line for the person, or nothing.
std::optional<std::string> nvidia_uvm_prepare(const GpuKind& kind, const GpuProbeSystem& system = gpu_probe_system());

}  // namespace tovrin::app::local_models
