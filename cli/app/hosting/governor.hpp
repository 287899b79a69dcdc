// Whether the person's own programs need the machine: the share of the NVIDIA
// GPU that programs other than hosting's engine use, and whether the system is
// short of memory. Nothing here keeps state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app::hosting {

/// Process id to its share of the GPU's compute (1.0 is one whole GPU).
using GpuShares = std::map<std::uint32_t, double>;

/// Other programs' share of the GPU, 0 to 1: `nvidia-smi pmon -c 1 -s u` read,
/// less the engine's process tree and every process running the engine
/// program; 0 when the tool can't be run. Blocking.
double gpu_share_of_others(std::optional<pid_t> engine, const std::filesystem::path& engine_program);
/// The tool's rows summed by process ("#" lines, rows of fewer than 4 fields and
/// "-" values passed over). Pure.
GpuShares pmon_shares(std::string_view text);
/// `root` and its descendants, level by level, from the "stat" files of the
/// process folder (a root without an entry still comes back alone). Blocking.
std::vector<std::uint32_t> process_tree(std::uint32_t root, const std::filesystem::path& proc);

/// Whether the system is short of memory: MemAvailable under 10 % of MemTotal,
/// or memory pressure ("full" avg10 at least 10, or "some" at least 20). Reads
/// /proc/meminfo and /proc/pressure/memory. Blocking.
bool memory_short();
/// The same from the two texts (`pressure` none when the file couldn't be read). Pure.
bool memory_short_of(std::string_view meminfo, std::optional<std::string_view> pressure);
/// The number after "KEY:" on the first line that gives one (kibibytes). Pure.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key);
/// The "avg10=" number of the first line beginning with the 4-letter key. Pure.
std::optional<double> psi_avg10(std::string_view text, std::string_view key);

/// The files the memory and power readers read; tests point them at fixtures
/// with TOVRIN_TEST_MEMINFO, TOVRIN_TEST_PRESSURE and TOVRIN_TEST_POWER_SUPPLY.
std::filesystem::path meminfo_file();
std::filesystem::path pressure_file();
std::filesystem::path power_supply_folder();

}  // namespace tovrin::app::hosting
