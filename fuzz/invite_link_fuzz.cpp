// Fuzzes the reading of a pasted group link: whatever reads must write the same
// link back, and reading that text again gives it once more.
#include <cstdint>
#include <string>

#include "cli/app/groups/grove_pairing.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  app::groups::InviteLink link;
  link.node.fill(7);
  link.secret.fill(9);
  link.expires_at_ms = 1'800'000'000'000;
  const std::string text = app::groups::invite_link_text(link);
  return {text, " <" + text + "> ", "tovrin:", "tovrin:abc", text.substr(0, text.size() - 1)};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::app::groups;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto link = invite_link_read(text);
  if (!link) return 0;
  tovrin::fuzz::check(link->expires_at_ms % 60'000 == 0, "a link's end is not a whole minute");
  auto again = invite_link_read(invite_link_text(*link));
  tovrin::fuzz::check(again && *again == *link, "a link does not read back as written");
  return 0;
}
