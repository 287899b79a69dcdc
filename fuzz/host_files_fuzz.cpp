// Fuzzes the readers of the hosting and group state files another process of
// the same home may have left half-written or a person may have edited: each
// that reads must write back a text that reads to the same.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "cli/app/groups/grove_file.hpp"
#include "cli/app/hosting/host_control.hpp"
#include "cli/app/hosting/host_hours.hpp"
#include "cli/app/hosting/measured.hpp"
#include "cli/app/hosting/public_host.hpp"
#include "cli/app/hosting/status.hpp"
#include "fuzz/fuzz.hpp"

namespace {

using namespace tovrin;

// Reads, writes, reads again and writes again: the two texts must agree.
template <class Read, class Write>
void stable(std::string_view text, Read read, Write write, const char* what) {
  auto first = read(text);
  if (!first) return;
  const std::string once = write(*first);
  auto second = read(once);
  fuzz::check(second.has_value(), what);
  fuzz::check(write(*second) == once, what);
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      std::string(1, 0) + R"({"paused":true,"until_ms":1800000000000})",
      std::string(1, 0) + R"({"paused":false,"until_ms":null})",
      std::string(1, 3) + "23:00-08:00",
      std::string(1, 3) + " 7 - 9:30 ",
      std::string(1, 5) + R"({"seen":{"low_credits":true}})",
  };
  using namespace tovrin::app;
  hosting::Measured measured;
  measured.at_ms = 10;
  measured.took_ms = 20;
  measured.models.push_back({"m", "/f.gguf", 8192, 350.0, std::nullopt, std::nullopt});
  out.push_back(std::string(1, 1) + hosting::measured_json(measured));
  out.push_back(std::string(1, 2) + hosting::host_status_to_json(hosting::HostStatusView{}));
  out.push_back(std::string(1, 6) + R"({"roster":"r","owner_node":"o","list_since_ms":5,)"
                                    R"("invites":[{"secret_sha256":"","expires_at_ms":5,"used":false}],)"
                                    R"("joins":[{"label":"l","node":"n","at_ms":1,"how":"link"}]})");
  return out;
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::app;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      stable(text, hosting::host_control_from_json, hosting::host_control_json, "host-control.json is not stable");
      break;
    case 1: stable(text, hosting::measured_from_json, hosting::measured_json, "measured.json is not stable"); break;
    case 2:
      stable(text, hosting::host_status_from_json, hosting::host_status_to_json, "host-status.json is not stable");
      break;
    case 3: {
      // The window's text is for people ("23:00 to 08:00"); written back as --when takes it, it reads the same.
      auto window = hosting::host_hours_parse(text);
      if (!window) break;
      const std::string again = fmt::format("{}:{:02}-{}:{:02}", window->start / 60, window->start % 60,
                                            window->end / 60, window->end % 60);
      auto read = hosting::host_hours_parse(again);
      tovrin::fuzz::check(read && *read == *window, "an hours window does not read back");
      break;
    }
    case 4:
      (void)hosting::admission_from_json(text);
      (void)hosting::gateway_endpoint_read(text);
      break;
    case 5:
      stable(text, hosting::notices_from_text, hosting::notices_text, "notices.json is not stable");
      break;
    default:
      stable(text, groups::grove_state_parse, groups::grove_state_text, "a group file is not stable");
      if (auto state = groups::grove_state_parse(text)) (void)groups::grove_roster_decode(*state);
      break;
  }
  return 0;
}
