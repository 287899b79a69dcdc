// Model shapes from GGUF metadata, the memory offered to models, and the
// engine's window: all sizes in saturating unsigned 64-bit arithmetic, so the
// same model and memory give the same window on every computer.
#include "cli/app/local_models/memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/local_models/gguf.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "cli/app/local_models/paths.hpp"
#include "cli/app/settings/command_helpers.hpp"

namespace tovrin::app::local_models {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint32_t, 4> kStandardWindows{65536, 32768, 16384, 8192};

// The keys a shape is read from, after the architecture's name and a point.
constexpr std::array<std::string_view, 8> kShapeSuffixes{
    ".block_count",          ".attention.head_count",   ".full_attention_interval", ".attention.head_count_kv",
    ".embedding_length",     ".context_length",         ".attention.key_length",    ".attention.value_length"};

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool wanted_for_shape(const std::string& key) {
  if (key == "general.architecture") return true;
  return std::any_of(kShapeSuffixes.begin(), kShapeSuffixes.end(), [&](std::string_view s) { return key.ends_with(s); });
}

using Table = std::unordered_map<std::string, GgufValue>;

// "{architecture}.{key}" when it holds an unsigned whole number below 2^32.
std::optional<std::uint32_t> gguf_metadata_u32(const Table& table, const std::string& architecture,
                                               std::string_view key) {
  auto it = table.find(architecture + "." + std::string(key));
  if (it == table.end() || it->second.kind != GgufValue::Kind::Integer || it->second.integer > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(it->second.integer);
}

// The per-layer key/value heads: a list as it stands, or one count on every
// F-th layer. Nothing when a number passes 32 bits.
std::optional<std::vector<std::uint32_t>> kv_heads(const Table& table, const std::string& a, std::uint32_t layers,
                                                   std::uint32_t heads) {
  std::uint32_t interval = gguf_metadata_u32(table, a, "full_attention_interval").value_or(1);
  if (interval == 0) interval = 1;
  std::uint32_t per_layer = heads;
  if (auto it = table.find(a + ".attention.head_count_kv"); it != table.end()) {
    if (it->second.kind == GgufValue::Kind::IntegerList) {
      std::vector<std::uint32_t> list;
      for (std::uint64_t v : it->second.list) {
        if (v > UINT32_MAX) return std::nullopt;
        list.push_back(static_cast<std::uint32_t>(v));
      }
      return list;
    }
    if (it->second.kind == GgufValue::Kind::Integer) {
      if (it->second.integer > UINT32_MAX) return std::nullopt;
      per_layer = static_cast<std::uint32_t>(it->second.integer);
    }
  }
  if (layers > kMaxModelLayers) return std::nullopt;
  std::vector<std::uint32_t> out(layers, 0);
  for (std::uint32_t i = 0; i < layers; ++i)
    if ((std::uint64_t{i} + 1) % interval == 0) out[i] = per_layer;
  return out;
}

// The MiB figure of one nvidia-smi field.
std::optional<std::uint64_t> mib_field(std::string_view field) {
  field = trim_white_space(field);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

struct GpuMemory {
  std::uint64_t total = 0;           // bytes
  std::optional<std::uint64_t> free;  // bytes, when every line told it
};

GpuMemory gpu_memory_from(std::string_view answer) {
  std::uint64_t total_mib = 0;
  std::uint64_t free_mib = 0;
  bool free_known = true;
  bool any = false;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view line = answer.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      const std::size_t comma = line.find(',', at);
      fields.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    auto line_total = mib_field(fields[0]);
    if (!line_total) continue;
    any = true;
    total_mib = add_sat(total_mib, *line_total);
    // The free figure, or where it is missing ("[N/A]" on some boards) the total less the used.
    std::optional<std::uint64_t> line_free = fields.size() >= 3 ? mib_field(fields[2]) : std::nullopt;
    if (!line_free && fields.size() >= 2)
      if (auto used = mib_field(fields[1])) line_free = *line_total > *used ? *line_total - *used : 0;
    if (!line_free) {
      free_known = false;
      continue;
    }
    free_mib = add_sat(free_mib, std::min(*line_free, *line_total));
  }
  GpuMemory out;
  out.total = mul_sat(total_mib, 1048576);
  if (any && free_known && out.total > 0) out.free = mul_sat(free_mib, 1048576);
  return out;
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}


std::optional<std::string> run_nvidia_smi(std::string_view query) {
  // The GPU probes' own runner and program: WSL2's nvidia-smi, else the one on
  // the path, else WSL2's where the path has none; 30 s at most.
  const GpuProbeSystem system = gpu_probe_system();
  return nvidia_smi_query(system, nvidia_smi_path(system), query, "--format=csv,noheader,nounits");
}

std::string window_need_text(const ModelShape& shape, std::uint64_t window) {
  return gigabytes(with_spare(window_need(shape, window)));
}

}  // namespace

// ---- shapes ----

std::uint64_t cache_elements_per_token(const ModelShape& shape) {
  const std::uint64_t width = std::uint64_t{shape.key_length} + shape.value_length;
  std::uint64_t total = 0;
  for (std::uint32_t heads : shape.kv_heads) total = add_sat(total, mul_sat(heads, width));
  return total;
}

std::uint64_t cache_bytes_per_token(const ModelShape& shape) {
  // 136 / 32 = 4.25 bytes per element, without the product passing 64 bits.
  const std::uint64_t e = cache_elements_per_token(shape);
  return add_sat(mul_sat(e / 32, 136), (e % 32) * 136 / 32);
}

std::uint64_t window_need(const ModelShape& shape, std::uint64_t window) {
  return add_sat(shape.weights_bytes, mul_sat(window, cache_bytes_per_token(shape)));
}

std::uint64_t with_spare(std::uint64_t bytes) {
  // floor(bytes × 15 / 100) without the product passing 64 bits.
  return add_sat(bytes, (bytes / 100) * 15 + (bytes % 100) * 15 / 100);
}

std::optional<ModelShape> gguf_model_shape(const fs::path& model) {
  auto reader = gguf_open(model);
  if (!reader) return std::nullopt;
  // Only the keys a shape can use are kept: the architecture, which decides
  // the other keys' names, may come after them.
  Table table;
  bool any = false;
  for (std::uint64_t i = 0; i < reader->pair_count; ++i) {
    auto pair = gguf_read_pair(*reader);
    if (!pair) return std::nullopt;
    if (pair->value.kind == GgufValue::Kind::Skipped) continue;
    any = true;
    if (wanted_for_shape(pair->key)) table.insert_or_assign(std::move(pair->key), std::move(pair->value));
  }
  if (!any) return std::nullopt;
  auto arch = table.find("general.architecture");
  if (arch == table.end() || arch->second.kind != GgufValue::Kind::Text) return std::nullopt;
  const std::string a = arch->second.text;

  auto layers = gguf_metadata_u32(table, a, "block_count");
  auto heads = gguf_metadata_u32(table, a, "attention.head_count");
  if (!layers || !heads) return std::nullopt;
  auto per_layer = kv_heads(table, a, *layers, *heads);
  if (!per_layer) return std::nullopt;
  auto embedding = gguf_metadata_u32(table, a, "embedding_length");
  if (!embedding || *heads == 0) return std::nullopt;
  const std::uint32_t head_width = *embedding / *heads;
  auto context = gguf_metadata_u32(table, a, "context_length");
  if (!context) return std::nullopt;

  ModelShape shape;
  shape.kv_heads = std::move(*per_layer);
  shape.context_length = *context;
  shape.key_length = gguf_metadata_u32(table, a, "attention.key_length").value_or(head_width);
  shape.value_length = gguf_metadata_u32(table, a, "attention.value_length").value_or(head_width);
  shape.weights_bytes = reader->file_bytes;
  return shape;
}

std::optional<std::string> gguf_model_family(const fs::path& model) {
  auto reader = gguf_open(model);
  if (!reader) return std::nullopt;
  for (std::uint64_t i = 0; i < reader->pair_count; ++i) {
    auto pair = gguf_read_pair(*reader);
    if (!pair) return std::nullopt;
    if (pair->key != "general.architecture") continue;
    if (pair->value.kind != GgufValue::Kind::Text) return std::nullopt;
    return agent::normalize_model_family(pair->value.text);
  }
  return std::nullopt;
}

// ---- memory ----

MemoryProbe system_memory_probe() {
  MemoryProbe probe;
  probe.meminfo = []() -> std::optional<std::string> {
    auto text = files::read_file("/proc/meminfo", 1 << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  probe.nvidia_smi = run_nvidia_smi;
  probe.wsl = [] { return exists("/dev/dxg"); };
  return probe;
}

std::uint64_t mem_total_from(std::string_view meminfo) {
  std::size_t start = 0;
  while (start < meminfo.size()) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    const std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    if (line.size() < 9 || !line.starts_with("MemTotal:")) continue;
    const auto words = split_white_space(line.substr(9));
    if (words.empty()) return 0;
    std::uint64_t kib = 0;
    auto [at, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), kib);
    if (ec != std::errc() || at != words[0].data() + words[0].size()) return 0;
    return mul_sat(kib, 1024);
  }
  return 0;
}

std::uint64_t mem_total(const MemoryProbe& probe) {
  auto text = probe.meminfo ? probe.meminfo() : std::nullopt;
  return text ? mem_total_from(*text) : 0;
}

EngineMemory engine_memory_total(EngineVariantChoice variant, const MemoryProbe& probe) {
  GpuMemory gpu;
  if ((variant == EngineVariantChoice::cuda_12 || variant == EngineVariantChoice::cuda_13) && probe.nvidia_smi) {
    auto answer = probe.nvidia_smi("--query-gpu=memory.total,memory.used,memory.free");
    if (answer) gpu = gpu_memory_from(*answer);
    if (gpu.total == 0) {
      answer = probe.nvidia_smi("--query-gpu=memory.total");
      if (answer) gpu = gpu_memory_from(*answer);
    }
  }
  const std::uint64_t ram = mem_total(probe);
  if (gpu.total == 0) {
    const std::uint64_t two_thirds = ram / 3 * 2;
    return EngineMemory{two_thirds, two_thirds, false};
  }
  const bool wsl = probe.wsl && probe.wsl();
  const std::uint64_t cap = wsl ? gpu.total - (gpu.total / 100) * 15 : gpu.total;
  const std::uint64_t offered = gpu.free && *gpu.free <= cap ? *gpu.free : cap;
  return EngineMemory{offered, gpu.total, true};
}

Result<std::uint64_t> memory_size_parse(std::string_view text) {
  const auto refuse = [&] { return fail(fmt::format("--memory takes a size like 110GB, not {}", text)); };
  const std::string compact = ascii_upper(remove_white_space(text));
  const std::size_t letter = compact.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  if (letter == std::string::npos) return refuse();
  const std::string_view unit = std::string_view(compact).substr(letter);
  double scale = 0;
  if (unit == "G" || unit == "GB") scale = 1e9;
  else if (unit == "M" || unit == "MB") scale = 1e6;
  else if (unit == "T" || unit == "TB") scale = 1e12;
  else return refuse();
  std::string_view digits = std::string_view(compact).substr(0, letter);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value) ||
      value <= 0)
    return refuse();
  const double bytes = value * scale;
  // 2^64 is exactly representable; anything at or above it is the largest size.
  if (!(bytes < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

Result<MemoryBudget> host_memory_budget(const std::optional<std::string>& memory, EngineVariantChoice variant,
                                        const MemoryProbe& probe) {
  if (memory) {
    auto parsed = memory_size_parse(*memory);
    if (!parsed) return std::unexpected(std::move(parsed).error());
  }
  const EngineMemory engine = engine_memory_total(variant, probe);
  const std::uint64_t ram = mem_total(probe);
  if (memory)
    return fail(fmt::format(
        "--memory needs Metal's own limit to check against, and it can't be read on this computer: without "
        "--memory, tovrin host gives models {}",
        gigabytes(engine.offered_bytes)));
  return MemoryBudget{engine.offered_bytes, ram, std::max(engine.total_bytes, engine.offered_bytes), engine.on_gpu};
}

std::string host_memory_words(const MemoryBudget& budget) {
  const std::uint64_t from = budget.on_gpu ? budget.total_bytes : budget.ram_bytes;
  const std::uint64_t stays = from > budget.budget_bytes ? from - budget.budget_bytes : 0;
  return fmt::format("(o_o)  models may use {} of {}{}; {} stay for everything else", gigabytes(budget.budget_bytes),
                     budget.on_gpu ? "the GPU's memory" : "this computer's memory", "", gigabytes(stays));
}

// ---- windows ----

WindowChoice engine_window_choice(const ModelShape& shape, std::uint64_t memory) {
  for (std::uint32_t window : kStandardWindows) {
    if (window > shape.context_length) continue;
    if (memory >= with_spare(window_need(shape, window))) return WindowChoice{true, window};
  }
  return WindowChoice{false, 8192};
}

Result<WindowPlan> engine_window_plan(const std::optional<ModelShape>& shape, bool ctx_given, std::uint32_t ctx_size,
                                      const MemoryBudget& budget, bool split) {
  if (!shape) {
    if (ctx_given) return WindowPlan{WindowPlan::Kind::shared, ctx_size};
    return WindowPlan{};
  }
  std::uint32_t window = 0;
  if (ctx_given) {
    window = std::min(ctx_size, shape->context_length);
    if (budget.total_bytes < with_spare(window_need(*shape, window)))
      return fail(engine_window_fit(*shape, window, budget));
  } else {
    const WindowChoice choice = engine_window_choice(*shape, budget.budget_bytes);
    if (!choice.fits) return WindowPlan{};
    window = choice.tokens;
  }
  WindowPlan plan{WindowPlan::Kind::shared, window};
  if (split) {
    const std::uint64_t both = std::uint64_t{window} * 2;
    if (budget.budget_bytes >= with_spare(window_need(*shape, std::min<std::uint64_t>(both, UINT32_MAX))))
      plan.kind = WindowPlan::Kind::split;
  }
  return plan;
}

std::string engine_window_fit(const ModelShape& shape, std::uint32_t window, const MemoryBudget& budget) {
  const WindowChoice rest = engine_window_choice(shape, budget.total_bytes);
  const std::string what =
      rest.fits ? fmt::format("the largest that fits is {}{}", digits_with_commas(rest.tokens),
                              budget.total_bytes == budget.budget_bytes ? " (tovrin host without --ctx-size takes it)"
                                                                        : "")
                : std::string("no window fits it here");
  return fmt::format(
      "--ctx-size {} doesn't fit this computer: the model with that window needs {} with 15% to spare, and tovrin "
      "gives models {} here; {}",
      digits_with_commas(window), window_need_text(shape, window), gigabytes(budget.total_bytes), what);
}

std::optional<std::string> engine_cpu_window_check(const std::optional<ModelShape>& shape, const WindowPlan& plan,
                                                   std::uint64_t cpu_offered_bytes) {
  if (!shape || plan.kind == WindowPlan::Kind::none) return std::nullopt;
  const std::uint64_t window = plan.kind == WindowPlan::Kind::split
                                   ? std::min<std::uint64_t>(std::uint64_t{plan.tokens} * 2, UINT32_MAX)
                                   : plan.tokens;
  if (cpu_offered_bytes >= with_spare(window_need(*shape, window))) return std::nullopt;
  return fmt::format(
      "the CPU's engine can't hold its window: {} tokens need {} with 15% to spare, and models get {} on the CPU "
      "here; tovrin host --engine-variant cpu hosts on the processor with a window planned for it",
      digits_with_commas(window), window_need_text(*shape, window), gigabytes(cpu_offered_bytes));
}

std::optional<std::string> engine_window_words(const WindowPlan& plan, bool ctx_given) {
  std::string line;
  switch (plan.kind) {
    case WindowPlan::Kind::none: return std::nullopt;
    case WindowPlan::Kind::shared:
      line = fmt::format(
          "(o_o)  the engine holds one window of {} tokens, shared by everything it runs at once; everyone is told "
          "all of it, and yours start first",
          digits_with_commas(plan.tokens));
      break;
    case WindowPlan::Kind::split:
      line = fmt::format("(o_o)  the engine holds one window of {} tokens, shared by what it runs: {} for your "
                         "requests and {} for others'",
                         digits_with_commas(std::min<std::uint64_t>(std::uint64_t{plan.tokens} * 2, UINT32_MAX)),
                         digits_with_commas(plan.tokens), digits_with_commas(plan.tokens));
      break;
  }
  if (!ctx_given) line += "; --ctx-size changes it";
  return line;
}

std::string gigabytes(std::uint64_t bytes) { return gigabytes_text(bytes); }

}  // namespace tovrin::app::local_models
