// A whole pairing key exchange (both sides' start and finish and the three proofs)
// beside one Ed25519 signature made and checked. Goal: the exchange under 1 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "network/rings-core/crypto.hpp"
#include "network/rings-core/pake.hpp"

namespace {

using namespace tovrin;

rings::Fixed<32> pairing_bench_id(std::uint8_t fill) {
  rings::Fixed<32> id{};
  id.fill(fill);
  return rings::KeyPair::from_seed(id).public_key();
}

void BM_PairingExchange(benchmark::State& state) {
  const auto joiner_id = pairing_bench_id(1), owner_id = pairing_bench_id(2);
  const std::string context = "link " + std::string(64, 'a') + " 30000000";
  for (auto _ : state) {
    rings::PakeState j = rings::pake_start(rings::PakeRole::joiner, "00112233445566778899aabbccddeeff", context);
    rings::PakeState o = rings::pake_start(rings::PakeRole::owner, "00112233445566778899aabbccddeeff", context);
    auto ok = rings::pake_finish(o, j.share, joiner_id, owner_id);
    auto jk = rings::pake_finish(j, o.share, joiner_id, owner_id);
    const auto link_tag = rings::hmac_sha256(ok->owner, rings::link_confirm_message("home"));
    const auto join_tag = rings::hmac_sha256(jk->joiner, rings::join_proof_message("laptop", "{}"));
    const auto roster_tag = rings::hmac_sha256(ok->owner, rings::roster_proof_message("v2.x"));
    bool all = rings::hmac_sha256_verify(jk->owner, rings::link_confirm_message("home"), link_tag) &&
               rings::hmac_sha256_verify(ok->joiner, rings::join_proof_message("laptop", "{}"), join_tag) &&
               rings::hmac_sha256_verify(jk->owner, rings::roster_proof_message("v2.x"), roster_tag);
    if (!all) state.SkipWithError("the two sides disagree");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_PairingExchange)->Unit(benchmark::kMicrosecond);

void BM_Ed25519SignAndVerify(benchmark::State& state) {
  rings::Fixed<32> seed{};
  seed.fill(3);
  const rings::KeyPair key = rings::KeyPair::from_seed(seed);
  const std::string message = "a roster of fifty members, give or take";
  const auto bytes = rings::as_bytes(message);
  for (auto _ : state) {
    const rings::Sig64 sig = key.sign(bytes);
    bool ok = rings::ed25519_verify(key.public_key(), sig, bytes);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519SignAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
