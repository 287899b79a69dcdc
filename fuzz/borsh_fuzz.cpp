// Fuzzes the strict Borsh readers: every record that decodes must re-encode to
// exactly the input, and nothing may crash or allocate from a forged count.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.hpp"
#include "network/rings-core/ledger.hpp"
#include "network/rings-core/records.hpp"
#include "network/rings-core/roster.hpp"
#include "network/rings-core/small_records.hpp"

namespace {

using namespace tovrin::rings;

template <class T>
void strict(ByteView bytes) {
  if (auto v = canonical_decode<T>(bytes)) {
    const Bytes again = borsh_to_bytes(*v);
    tovrin::fuzz::check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()),
                        "a strictly read record re-encodes differently");
  }
}

Bytes as_vec(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const auto key = KeyPair::from_seed(Fixed<32>{});
  std::vector<std::string> out;
  for (std::uint8_t kind = 0; kind < 16; ++kind) {
    std::string s(1, static_cast<char>(kind));
    switch (kind) {
      case 0: s += str(borsh_to_bytes(sign_receipt(Receipt{}, key))); break;
      case 1: s += str(borsh_to_bytes(sign_host_registration(HostRegistration{}, key, key))); break;
      case 2: s += str(borsh_to_bytes(GroveInvite{{}, "lab", {}, {}, "{}", {}, 1})); break;
      case 3: {
        Roster r = roster_new({}, "lab", {}, {{}, "desk", "{}", 1, std::nullopt}, 5);
        r.hours.push_back({"desk", 60, 600});
        s += str(borsh_to_bytes(SignedRosterHours{r}));
        break;
      }
      case 4: s += str(ledger_op_bytes(OpSettle{{}, 1, 2, {{{}, 3, true}}, false, {}})); break;
      case 5: {
        LedgerEntry e;
        e.op = ledger_op_bytes(OpDelegate{{}, 1, {}, "phone", 5, 6});
        e.postings.push_back({{1, {}}, 2, Id16{}, 3});
        s += str(ledger_entry_bytes(e));
        break;
      }
      default: s += str(borsh_to_bytes(SignedHostLeave{{{}, "bye", 1}, {}})); break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView bytes(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0: strict<SignedReceipt>(bytes); break;
    case 1: strict<SignedHostRegistration>(bytes); break;
    case 2: strict<GroveInvite>(bytes); break;
    case 3: strict<SignedRosterHours>(bytes); strict<SignedRosterV2>(bytes); break;
    case 4:
      if (auto op = ledger_op_read_strict(bytes)) {
        const Bytes again = ledger_op_bytes(*op);
        tovrin::fuzz::check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()), "ledger op re-encodes");
      }
      break;
    case 5:
      if (ledger_entry_read_strict(bytes)) {
        auto rec = log_record_of_entry(bytes);
        if (rec) log_record_bytes(*rec);
      }
      break;
    case 6: strict<SignedRosterV1>(bytes); break;
    case 7: strict<SpokenRecord>(bytes); break;
    case 8: strict<SignedHostQuery>(bytes); strict<SignedAccountQuery>(bytes); break;
    case 9: strict<SignedWebLink>(bytes); break;
    case 10: {
      BorshReader r(bytes);
      SignedOp s;
      signed_op_read(r, s);
      break;
    }
    case 11: rings_roster_decode(std::string(bytes.begin(), bytes.end())); break;
    default: strict<SignedHostLeave>(bytes); break;
  }
  (void)as_vec;
  return 0;
}
