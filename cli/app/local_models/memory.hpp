// The memory models may use on this computer and the engine's window that
// fits in it: a model's cache shape from its GGUF metadata, the memory offered
// (the GPU's for a CUDA build, two thirds of this computer's otherwise), the
// largest standard window that fits with 15% to spare, and the lines hosting
// prints about them. Integer arithmetic throughout, saturating.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrin::app::local_models {

/// The engine build chosen or asked for (codes 4 and 5 are requests only).
enum class EngineVariantChoice : std::uint8_t { cpu = 0, cuda_12 = 1, cuda_13 = 2, rocm = 3, automatic = 4, cuda = 5 };

/// What sizing needs of a model.
struct ModelShape {
  std::vector<std::uint32_t> kv_heads;  // per layer; 0 for a layer without a cache
  std::uint64_t weights_bytes = 0;
  std::uint32_t context_length = 0;
  std::uint32_t key_length = 0;
  std::uint32_t value_length = 0;
  bool operator==(const ModelShape&) const = default;
};

/// Models with more layers than this are not sized (no real model comes
/// near; a hostile count would otherwise size the per-layer list).
inline constexpr std::uint64_t kMaxModelLayers = 65536;

/// The cache elements of one token: the sum of kv_heads × (key + value).
std::uint64_t cache_elements_per_token(const ModelShape& shape);
/// The cache bytes of one token: 4.25 bytes per element, rounded down.
std::uint64_t cache_bytes_per_token(const ModelShape& shape);
/// The memory a window of `window` tokens needs: weights plus its cache.
std::uint64_t window_need(const ModelShape& shape, std::uint64_t window);
/// `bytes` with 15% to spare: bytes + floor(bytes × 15 / 100), saturating.
std::uint64_t with_spare(std::uint64_t bytes);

/// The shape from the model's metadata; nothing when the file or any pair of
/// its metadata cannot be read, or a required key is missing.
std::optional<ModelShape> gguf_model_shape(const std::filesystem::path& model);
/// The family word from "general.architecture", through normalize_model_family.
std::optional<std::string> gguf_model_family(const std::filesystem::path& model);

/// Where the memory figures come from; the tests feed their own.
struct MemoryProbe {
  /// /proc/meminfo's text; nothing when it cannot be read.
  std::function<std::optional<std::string>()> meminfo;
  /// nvidia-smi's standard output for one "--query-gpu=…" argument (the
  /// "--format=csv,noheader,nounits" argument is added); nothing when it does
  /// not start or does not exit with 0.
  std::function<std::optional<std::string>(std::string_view query)> nvidia_smi;
  /// "/dev/dxg" exists (WSL2).
  std::function<bool()> wsl;
};
/// This computer's files and its nvidia-smi. The nvidia-smi run blocks for at
/// most 30 seconds; call it from a thread that is not a runtime's I/O thread.
MemoryProbe system_memory_probe();

/// What models may use, the memory it is taken from, and whether both are the GPU's.
struct EngineMemory {
  std::uint64_t offered_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool on_gpu = false;
  bool operator==(const EngineMemory&) const = default;
};
EngineMemory engine_memory_total(EngineVariantChoice variant, const MemoryProbe& probe = system_memory_probe());

/// MemTotal of /proc/meminfo's text in bytes; 0 when it cannot be read.
std::uint64_t mem_total_from(std::string_view meminfo);
std::uint64_t mem_total(const MemoryProbe& probe = system_memory_probe());

/// The size given to --memory: a number and a unit (G, GB, M, MB, T, TB).
Result<std::uint64_t> memory_size_parse(std::string_view text);

struct MemoryBudget {
  std::uint64_t budget_bytes = 0;  // what models may use
  std::uint64_t ram_bytes = 0;     // MemTotal, 0 when unreadable
  std::uint64_t total_bytes = 0;   // what the budget is taken from
  bool on_gpu = false;
  bool operator==(const MemoryBudget&) const = default;
};
Result<MemoryBudget> host_memory_budget(const std::optional<std::string>& memory, EngineVariantChoice variant,
                                        const MemoryProbe& probe = system_memory_probe());
/// "(o_o)  models may use … of …; … stay for everything else".
std::string host_memory_words(const MemoryBudget& budget);

/// Whether a standard window fits in `memory` bytes, and the largest that does
/// (8,192 when none does).
struct WindowChoice {
  bool fits = false;
  std::uint32_t tokens = 8192;
  bool operator==(const WindowChoice&) const = default;
};
WindowChoice engine_window_choice(const ModelShape& shape, std::uint64_t memory);

/// The engine's window: none planned, one shared window, or two equal halves
/// (the person's and others').
struct WindowPlan {
  enum class Kind : std::uint8_t { none = 0, shared = 1, split = 2 };
  Kind kind = Kind::none;
  std::uint32_t tokens = 0;
  bool operator==(const WindowPlan&) const = default;
};
/// The plan for hosting; the error's message is the person's text when the
/// window asked with --ctx-size does not fit.
Result<WindowPlan> engine_window_plan(const std::optional<ModelShape>& shape, bool ctx_given, std::uint32_t ctx_size,
                                      const MemoryBudget& budget, bool split);
/// The text for a window of `window` tokens that does not fit.
std::string engine_window_fit(const ModelShape& shape, std::uint32_t window, const MemoryBudget& budget);
/// A warning when the processor build's memory cannot hold the planned window.
std::optional<std::string> engine_cpu_window_check(const std::optional<ModelShape>& shape, const WindowPlan& plan,
                                                   std::uint64_t cpu_offered_bytes);
/// The line about the planned window; nothing for no plan.
std::optional<std::string> engine_window_words(const WindowPlan& plan, bool ctx_given);

/// Bytes as decimal gigabytes with one decimal: "24.0 GB".
std::string gigabytes(std::uint64_t bytes);

}  // namespace tovrin::app::local_models
