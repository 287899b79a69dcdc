#include "cli/agent/sandbox/helper_args.hpp"

#include <string_view>

#include "base/text.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent {
namespace {

// A port in decimal, "+" allowed before it, any zeros in front of it.
std::optional<std::uint16_t> port_word(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t first = s.find_first_not_of('0');
  return port_from_text(first == std::string_view::npos ? std::string_view("0") : s.substr(first));
}

}  // namespace

std::variant<SandboxArgs, std::string> sandbox_helper_parse(const std::vector<std::string>& args) {
  SandboxArgs out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      out.command.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
      if (out.command.empty()) return std::string("no command");
      return out;
    }
    if (a == "--write") {
      if (i + 1 >= args.size()) return std::string("--write needs a path");
      out.writable.push_back(args[i + 1]);
      i += 2;
      continue;
    }
    if (a == "--proxy" || a == "--serve") {
      std::optional<std::uint16_t> port;
      if (i + 2 < args.size() && to_valid_utf8(args[i + 2]) == args[i + 2]) port = port_word(args[i + 2]);
      if (!port) return a + " needs a socket and a port";
      ForwarderEnds ends{args[i + 1], *port};
      (a == "--proxy" ? out.proxy : out.serve) = std::move(ends);
      i += 3;
      continue;
    }
    return "unknown argument " + to_valid_utf8(a);
  }
  return std::string("no command");
}

}  // namespace tovrin::agent
