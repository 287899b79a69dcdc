// Fuzzes the signed roster in both versions and both text forms: whatever reads
// writes back to the same text, reads again the same, and its signature check
// gives the same verdict each time.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.hpp"
#include "network/rings-core/crypto.hpp"
#include "network/rings-core/roster.hpp"
#include "network/rings-core/test_seeds.hpp"

namespace {

using namespace tovrin::rings;

Roster seed_roster(std::uint8_t version, bool hours) {
  const auto owner = KeyPair::from_seed(seed_of(2));
  const auto node = KeyPair::from_seed(seed_of(1));
  Roster r;
  r.version = version;
  r.group_id.fill(0x22);
  r.name = "lab";
  r.owner_key = owner.public_key();
  r.serial = 3;
  r.issued_ms = 100;
  if (version == 2) {
    r.owner_node = node.public_key();
    r.lifetime_ms = kRosterLifetimeMs;
    r.expires_ms = 100 + kRosterLifetimeMs;
  }
  r.members.push_back({node.public_key(), "desk", "{\"relay\":\"r\"}", 10, std::nullopt});
  Key32 other;
  other.fill(0x33);
  r.members.push_back({other, "pad", "", 11, version == 2 ? std::optional<std::string>("ann") : std::nullopt});
  if (hours) r.hours.push_back({"pad", 600, 3600});
  roster_sign(r, owner);
  return r;
}

// A text that read must write back as itself and read again to the same.
void text_round_trip(const std::string& text) {
  auto roster = rings_roster_decode(text);
  if (!roster) return;
  tovrin::fuzz::check(roster->version == 1 || roster->version == 2, "a roster of an unknown version read");
  const bool valid = roster_signature_valid(*roster);
  const std::string written = roster_to_text(*roster);
  auto again = rings_roster_decode(written);
  tovrin::fuzz::check(again.has_value(), "a written roster does not read");
  tovrin::fuzz::check(roster_to_text(*again) == written, "a roster does not read back as written");
  tovrin::fuzz::check(roster_signature_valid(*again) == valid, "a roster's signature verdict changed on rewriting");
}

template <class Decode>
void bytes_round_trip(const std::string& raw, Decode decode) {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  auto roster = decode(bytes);
  if (!roster) return;
  const std::string text = roster_to_text(*roster);
  auto again = rings_roster_decode(text);
  tovrin::fuzz::check(again.has_value() && roster_to_text(*again) == text, "a decoded roster does not survive its text");
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& r : {seed_roster(1, false), seed_roster(2, false), seed_roster(2, true)}) {
    const std::string text = roster_to_text(r);
    out.push_back(std::string(1, 0) + text);
    out.push_back(std::string(1, 0) + "  " + text + "\n");
    const std::string body = text.starts_with("v2.") ? text.substr(3) : text;
    if (auto bytes = base64url_bytes(body)) {
      const std::uint8_t form = r.version == 1 ? 1 : (r.hours.empty() ? 2 : 3);
      out.push_back(std::string(1, static_cast<char>(form)) + std::string(bytes->begin(), bytes->end()));
    }
  }
  out.push_back(std::string(1, 0) + "v2.");
  out.push_back(std::string(1, 0) + "v3.AAAA");
  return out;
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: text_round_trip(rest); break;
    case 1: bytes_round_trip(rest, [](ByteView b) { return canonical_decode_roster_v1(b); }); break;
    case 2: bytes_round_trip(rest, [](ByteView b) { return canonical_decode_roster_v2(b); }); break;
    default: bytes_round_trip(rest, [](ByteView b) { return canonical_decode_roster_hours(b); }); break;
  }
  return 0;
}
