// Fuzzes the group wire messages: whatever reads must write and read back the same.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.hpp"
#include "network/rings-core/group_wire.hpp"

namespace {

template <class T>
void round_trip(const std::string& text) {
  using namespace tovrin::rings;
  auto m = group_message_read<T>(text);
  if (!m) return;
  const std::string once = group_message_text(*m);
  auto again = group_message_read<T>(once);
  tovrin::fuzz::check(again.has_value() && group_message_text(*again) == once, "a group message does not round-trip");
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {std::string("0") + R"({"share":"ab"})",
          std::string("2") + R"({"session":"s","label":"l","addr":"{\"a\":1}","confirm":"c"})",
          std::string("8") + R"({"lists":["a","b"]})",
          std::string("9") + R"({"computers":{"desk":{"20000":{"for_them":1,"for_you":2}}}})"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::rings;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0: round_trip<PairStart>(text); break;
    case 1: round_trip<PairReply>(text); break;
    case 2: round_trip<PairFinish>(text); break;
    case 3: round_trip<PairDone>(text); break;
    case 4: round_trip<RosterReply>(text); break;
    case 5: round_trip<JoinRequest>(text); break;
    case 6: round_trip<LinkStart>(text); break;
    case 7: round_trip<LinkReply>(text); break;
    case 8: round_trip<Lists>(text); break;
    default: round_trip<GiveAndTake>(text); break;
  }
  return 0;
}
