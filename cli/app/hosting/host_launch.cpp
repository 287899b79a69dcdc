// The launch record's text, the hosting process check and the snapshot search.
#include "cli/app/hosting/host_launch.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::app {
namespace {

std::string quoted(const std::string& text) { return json::dump_compact(json::Json(text)); }

}  // namespace

Result<std::string> host_launch_json(const Launch& launch) {
  const std::string cwd = launch.cwd.string();
  if (to_valid_utf8(cwd) != cwd) return fail("path contains invalid UTF-8 characters");
  std::string out = "{\n  \"cwd\": " + quoted(cwd) + ",\n  \"args\": ";
  if (launch.args.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < launch.args.size(); ++i)
      out += "    " + quoted(launch.args[i]) + (i + 1 < launch.args.size() ? ",\n" : "\n");
    out += "  ]";
  }
  return out + "\n}";
}

bool process_alive(const HostStatus& status) {
  if (status.phase == HostPhase::Stopped) return false;
  const auto pid = static_cast<std::int32_t>(status.pid);
  if (pid == 0) return true;
  if (pid < 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::filesystem::path> find_in_snapshots(const std::filesystem::path& snapshots,
                                                       const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator revisions(snapshots, ec);
  if (ec) return std::nullopt;
  for (auto it = revisions; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code list_ec;
    fs::directory_iterator files(it->path(), list_ec);
    if (list_ec) continue;
    for (auto f = files; f != fs::directory_iterator(); f.increment(list_ec)) {
      if (list_ec) break;
      std::error_code canon_ec;
      fs::path canonical = fs::canonical(f->path(), canon_ec);
      if (!canon_ec && canonical == target) return f->path();
    }
  }
  return std::nullopt;
}

local_models::EngineMemory host_engine_memory(std::uint8_t kind) {
  return local_models::engine_memory_total(static_cast<local_models::EngineVariant>(kind));
}

}  // namespace tovrin::app
