// The GPU share of other programs and the memory reading.
#include "cli/app/hosting/governor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/host_command.hpp"
#include "cli/app/hosting/outside_command.hpp"
#include "cli/app/hosting/power.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint32_t> governor_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> governor_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> governor_double(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::vector<std::string_view> governor_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

fs::path governor_env_path(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return fs::path(value && *value ? value : fallback);
}

}  // namespace

fs::path meminfo_file() { return governor_env_path("TOVRIN_TEST_MEMINFO", "/proc/meminfo"); }
fs::path pressure_file() { return governor_env_path("TOVRIN_TEST_PRESSURE", "/proc/pressure/memory"); }
fs::path power_supply_folder() {
  return governor_env_path("TOVRIN_TEST_POWER_SUPPLY", std::string(kPowerSupplyFolder).c_str());
}

GpuShares pmon_shares(std::string_view text) {
  GpuShares shares;
  for (std::string_view line : governor_lines(text)) {
    if (line.starts_with('#')) continue;
    const auto fields = split_white_space(line);
    if (fields.size() < 4) continue;
    auto pid = governor_u32(fields[1]);
    auto percent = governor_double(fields[3]);
    if (!pid || !percent) continue;
    shares[*pid] += *percent / 100.0;
  }
  return shares;
}

std::vector<std::uint32_t> process_tree(std::uint32_t root, const fs::path& proc) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::error_code ec;
  fs::directory_iterator it(proc, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto pid = governor_u32(it->path().filename().string());
    if (!pid || it->path().filename().string().starts_with('+')) continue;
    auto stat = files::read_file(it->path() / "stat", 64 * 1024);
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const auto fields = split_white_space(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) continue;
    auto parent = governor_u32(fields[1]);
    if (!parent) continue;
    children[*parent].push_back(*pid);
  }
  std::vector<std::uint32_t> tree{root};
  std::set<std::uint32_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto found = children.find(tree[i]);
    if (found == children.end()) continue;
    for (std::uint32_t child : found->second)
      if (seen.insert(child).second) tree.push_back(child);
  }
  return tree;
}

double gpu_share_of_others(std::optional<pid_t> engine, const fs::path& engine_program) {
  auto text = command_stdout("nvidia-smi", {"pmon", "-c", "1", "-s", "u"});
  if (!text) return 0;
  const GpuShares shares = pmon_shares(*text);
  std::set<std::uint32_t> excluded;
  if (engine && *engine > 0)
    for (std::uint32_t pid : process_tree(std::uint32_t(*engine), "/proc")) excluded.insert(pid);
  for (const auto& [pid, share] : shares)
    if (pid <= std::uint32_t(INT32_MAX) && pid_runs_program(std::int32_t(pid), engine_program)) excluded.insert(pid);
  double sum = 0;
  for (const auto& [pid, share] : shares)
    if (!excluded.contains(pid)) sum += share;
  return std::min(sum, 1.0);
}

std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  for (std::string_view line : governor_lines(text)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const auto fields = split_white_space(line.substr(key.size() + 1));
    if (fields.empty()) continue;
    if (auto n = governor_u64(fields.front())) return n;
  }
  return std::nullopt;
}

std::optional<double> psi_avg10(std::string_view text, std::string_view key) {
  for (std::string_view line : governor_lines(text)) {
    if (line.size() < 4 || !line.starts_with(key)) continue;
    for (std::string_view field : split_white_space(line)) {
      if (!field.starts_with("avg10=")) continue;
      if (auto value = governor_double(field.substr(6))) return value;
    }
  }
  return std::nullopt;
}

bool memory_short_of(std::string_view meminfo, std::optional<std::string_view> pressure) {
  auto available = meminfo_value(meminfo, "MemAvailable");
  auto total = meminfo_value(meminfo, "MemTotal");
  if (available && total && *total != 0) {
    // available × 100 ÷ total below 10, without overflow for any size.
    const unsigned __int128 share = (unsigned __int128)(*available) * 100 / *total;
    if (share < 10) return true;
  }
  if (pressure) {
    auto full = psi_avg10(*pressure, "full");
    if (full && *full >= 10.0) return true;
    auto some = psi_avg10(*pressure, "some");
    if (some && *some >= 20.0) return true;
  }
  return false;
}

bool memory_short() {
  auto meminfo = files::read_file(meminfo_file(), 1 << 20);
  auto pressure = files::read_file(pressure_file(), 64 * 1024);
  std::optional<std::string_view> pressure_text;
  if (pressure) pressure_text = *pressure;
  return memory_short_of(meminfo ? std::string_view(*meminfo) : std::string_view(), pressure_text);
}

}  // namespace tovrin::app::hosting
