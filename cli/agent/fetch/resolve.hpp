// Where the web-page tool may connect: a host name looked up and every address
// it leads to checked, with the task's fixed addresses first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime.hpp"

namespace tovrin::agent::fetch {

/// One name with its address (an IP address's text) and port (0: none of its own).
struct FixedAddress {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
};

/// The names a task's fetches look up before the system's resolver. `fixed`
/// answers alone and unchecked (filled only by tests); `answers`, when not
/// empty, stands in for the system's resolver and is checked as its answers
/// are. Shared read-only for the length of a call.
struct FetchNames {
  std::vector<FixedAddress> fixed;
  std::vector<FixedAddress> answers;
};

/// One address to connect to.
struct ConnectAddress {
  std::string address;
  unsigned port = 0;
};

/// The addresses for `name` (tidied first) and `port`, or why none may be
/// used: a fixed entry answers alone; an IP address is checked; a local name
/// is refused; otherwise the system's resolver (on the blocking pool) or the
/// stand-in answers, each address checked. The words are the model's.
Task<std::variant<std::vector<ConnectAddress>, std::string>> fetch_host_resolve(std::string name, unsigned port,
                                                                               std::shared_ptr<const FetchNames> names);

/// The names tests give through the environment: TOVRIN_TEST_FETCH_FIXED and
/// TOVRIN_TEST_FETCH_ANSWERS, each "name=address" or "name=address:port"
/// (IPv6 in brackets) entries separated by commas. Empty lists when unset.
FetchNames fetch_names_from_environment();

/// Reads one list of such entries; entries that don't read are left out.
std::vector<FixedAddress> fixed_addresses_parse(std::string_view text);

}  // namespace tovrin::agent::fetch
