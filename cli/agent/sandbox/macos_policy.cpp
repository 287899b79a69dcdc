// Writes the Seatbelt profile: read everywhere but secret places, write only in the
// task's own folders (never .git), the network of this computer only.
#include "cli/agent/sandbox/macos_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/text.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/agent/sandbox/secret_places.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBase = R"((version 1)
; Commands run by tovrin code on macOS.
; The rules for reading, writing and the network follow these base rules.
(deny default)
(allow process-exec)
(allow process-fork)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))
(allow file-write-data
  (require-all (path "/dev/null") (vnode-type CHARACTER-DEVICE)))
(allow sysctl-read
  (sysctl-name "hw.activecpu")
  (sysctl-name "hw.busfrequency_compat")
  (sysctl-name "hw.byteorder")
  (sysctl-name "hw.cacheconfig")
  (sysctl-name "hw.cachelinesize_compat")
  (sysctl-name "hw.cpufamily")
  (sysctl-name "hw.cpufrequency_compat")
  (sysctl-name "hw.cputype")
  (sysctl-name "hw.l1dcachesize_compat")
  (sysctl-name "hw.l1icachesize_compat")
  (sysctl-name "hw.l2cachesize_compat")
  (sysctl-name "hw.l3cachesize_compat")
  (sysctl-name "hw.logicalcpu_max")
  (sysctl-name "hw.machine")
  (sysctl-name "hw.model")
  (sysctl-name "hw.memsize")
  (sysctl-name "hw.ncpu")
  (sysctl-name "hw.nperflevels")
  (sysctl-name "hw.packages")
  (sysctl-name "hw.pagesize_compat")
  (sysctl-name "hw.pagesize")
  (sysctl-name "hw.physicalcpu")
  (sysctl-name "hw.physicalcpu_max")
  (sysctl-name "hw.logicalcpu")
  (sysctl-name "hw.cpufrequency")
  (sysctl-name "hw.tbfrequency_compat")
  (sysctl-name "hw.vectorunit")
  (sysctl-name "machdep.cpu.brand_string")
  (sysctl-name "kern.argmax")
  (sysctl-name "kern.hostname")
  (sysctl-name "kern.maxfilesperproc")
  (sysctl-name "kern.maxproc")
  (sysctl-name "kern.osproductversion")
  (sysctl-name "kern.osrelease")
  (sysctl-name "kern.ostype")
  (sysctl-name "kern.osvariant_status")
  (sysctl-name "kern.osversion")
  (sysctl-name "kern.secure_kernel")
  (sysctl-name "kern.sysv.semmns")
  (sysctl-name "kern.usrstack64")
  (sysctl-name "kern.version")
  (sysctl-name "sysctl.proc_cputype")
  (sysctl-name "vm.loadavg")
  (sysctl-name-prefix "hw.optional.arm.")
  (sysctl-name-prefix "hw.optional.armv8_")
  (sysctl-name-prefix "hw.perflevel")
  (sysctl-name-prefix "kern.proc.pgrp.")
  (sysctl-name-prefix "kern.proc.pid.")
  (sysctl-name-prefix "net.routetable."))
(allow sysctl-write (sysctl-name "kern.grade_cputype"))
(allow iokit-open (iokit-registry-entry-class "RootDomainUserClient"))
(allow mach-lookup (global-name "com.apple.system.opendirectoryd.libinfo"))
(allow ipc-posix-sem)
(allow ipc-posix-shm-read-data ipc-posix-shm-write-create ipc-posix-shm-write-unlink
  (ipc-posix-name-regex #"^/__KMP_REGISTERED_LIB_[0-9]+$"))
(allow mach-lookup (global-name "com.apple.PowerManagement.control"))
(allow pseudo-tty)
(allow file-read* file-write* file-ioctl (literal "/dev/ptmx"))
(allow file-read* file-write*
  (require-all (regex #"^/dev/ttys[0-9]+") (extension "com.apple.sandbox.pty")))
(allow file-ioctl (regex #"^/dev/ttys[0-9]+"))
)";

std::mutex g_ports_mutex;
std::vector<std::uint16_t> g_ports;

std::optional<fs::path> macos_policy_resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace

std::string sbpl_quote(const fs::path& path) {
  std::string out = "\"";
  for (char c : to_valid_utf8(path.native())) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string regex_escape_path(const fs::path& path) {
  std::string out;
  for (char c : to_valid_utf8(path.native())) {
    if (std::string_view("$()*+.?[\\]^{|}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void local_port_register(std::uint16_t port) {
  std::lock_guard lock(g_ports_mutex);
  if (std::find(g_ports.begin(), g_ports.end(), port) == g_ports.end()) g_ports.push_back(port);
}

std::vector<std::uint16_t> own_service_ports(const MacPolicySettings& s) {
  std::vector<std::uint16_t> out = s.own_service_ports;
  if (out.empty()) return out;
  std::lock_guard lock(g_ports_mutex);
  for (std::uint16_t p : g_ports)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

std::string macos_sandbox_policy(const MacPolicySettings& s, const std::optional<fs::path>& home) {
  std::string out(kBase);
  out += "\n; Reading: everywhere but the places secrets live.\n(allow file-read*)\n";
  std::vector<std::string> filters;
  if (home)
    if (auto h = macos_policy_resolved(*home)) {
      SecretPlaces places = secret_home_folders(*h, false);
      for (const fs::path& f : places.folders) filters.push_back("(subpath " + sbpl_quote(f) + ")");
      for (const fs::path& f : places.files) filters.push_back("(literal " + sbpl_quote(f) + ")");
    }
  if (s.program_home)
    if (auto h = macos_policy_resolved(*s.program_home)) filters.push_back("(subpath " + sbpl_quote(*h) + ")");
  if (!filters.empty()) out += "(deny file-read* " + join(filters) + ")\n";
  std::string p = sbpl_quote(s.project), t = sbpl_quote(s.temporary), g = sbpl_quote(s.project / ".git");
  std::string write_folders_text;  // the added folders, then the package cache
  for (const fs::path& a : s.added) write_folders_text += " (subpath " + sbpl_quote(a) + ")";
  if (s.package_cache) write_folders_text += " (subpath " + sbpl_quote(*s.package_cache) + ")";
  out += "; Writing: the project and a private temporary folder, never .git.\n";
  out += fmt::format("(allow file-write* (subpath {}) (subpath {}){})\n", p, t, write_folders_text);
  out += fmt::format("(deny file-write* (subpath {}))\n", g);
  out += "; Unix sockets in the same two places.\n";
  out += fmt::format("(allow network-bind (local unix-socket (subpath {})) (local unix-socket (subpath {})))\n", p, t);
  out += fmt::format(
      "(allow network-outbound (remote unix-socket (subpath {})) (remote unix-socket (subpath {})))\n", p, t);
  out += "; The network: this computer only.\n";
  out += "(allow network-bind (local ip \"*:*\"))\n";
  out += "(allow network-inbound (local ip \"localhost:*\"))\n";
  out += "(allow network-outbound (remote ip \"localhost:*\"))\n";
  for (const fs::path& a : s.added) {
    std::vector<std::string> f;
    for (const fs::path& d : git_dirs_to_protect(a)) f.push_back("(subpath " + sbpl_quote(d) + ")");
    f.push_back("(regex #\"^" + regex_escape_path(a) + "/(.+/)?\\.git(/|$)\")");
    out += "; An added folder's .git, and every .git in it, stay read-only.\n";
    out += "(deny file-write* " + join(f) + ")\n";
  }
  std::vector<std::uint16_t> ports = own_service_ports(s);
  if (!ports.empty()) {
    std::vector<std::string> f;
    for (std::uint16_t port : ports) f.push_back(fmt::format("(remote ip \"localhost:{}\")", port));
    out += "; But not tovrin' own services: the proxy and a hosting engine.\n";
    out += "(deny network-outbound " + join(f) + ")\n";
  }
  return out;
}

std::string macos_sandbox_policy(const MacPolicySettings& s) {
  const char* home = std::getenv("HOME");
  return macos_sandbox_policy(s, home ? std::optional<fs::path>(home) : std::nullopt);
}

}  // namespace tovrin::agent
