// Wire records and scrubbing: receipt checks per second (40-hash proof, three
// witnesses), scrubbing 100 KB, and restoring streams in 16-byte pieces, where
// the 1 MB stream's bytes per second must match the 64 KB one's (flat cost per byte).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "cli/app/secrets/scrub.hpp"
#include "network/rings-core/checkpoint.hpp"

namespace {

using namespace tovrin::rings;

std::string sig_line(const std::string& name, std::uint32_t id, const Bytes& sig) {
  std::string raw;
  for (int i = 3; i >= 0; --i) raw += static_cast<char>((id >> (8 * i)) & 0xff);
  raw.append(sig.begin(), sig.end());
  return "\xE2\x80\x94 " + name + " " + tovrin::base64_encode(raw, tovrin::Base64::Standard) + "\n";
}

Digest32 node(const Digest32& l, const Digest32& r) {
  const std::uint8_t one[1] = {1};
  return sha256(bytes_join({ByteView(one), ByteView(l), ByteView(r)}));
}

struct ReceiptFixture {
  NoteVerifier log;
  std::vector<PinnedWitness> witnesses;
  ReceiptProof receipt;

  ReceiptFixture() {
    const auto log_key = KeyPair::from_seed(Fixed<32>{9});
    log = *log_note_verifier("ledger.example/log", log_key.public_key());
    LedgerEntry e;
    e.index = 12345;
    e.op = ledger_op_bytes(OpHold{});
    receipt.entry = ledger_entry_bytes(e);
    Digest32 r = record_hash(log_record_bytes(*log_record_of_entry(receipt.entry)));
    // A perfect tree of 2^40 records: the audit path is one sibling per level.
    const std::uint64_t size = std::uint64_t{1} << 40, index = 0x5A5A5A5A5AULL;
    for (int level = 0; level < 40; ++level) {
      Digest32 sibling;
      sibling.fill(static_cast<std::uint8_t>(level));
      receipt.proof.push_back(sibling);
      r = ((index >> level) & 1) ? node(sibling, r) : node(r, sibling);
    }
    receipt.log_index = index;
    const std::string body = fmt::format("ledger.example/log\n{}\n{}\n", size,
                                         tovrin::base64_encode(std::span<const std::uint8_t>(r), tovrin::Base64::Standard));
    const Sig64 ls = log_key.sign(as_bytes(body));
    std::string note = body + "\n" + sig_line("ledger.example/log", log.id, Bytes(ls.begin(), ls.end()));
    for (std::uint8_t w = 0; w < 3; ++w) {
      const auto key = KeyPair::from_seed(Fixed<32>{static_cast<std::uint8_t>(20 + w)});
      const std::string name = fmt::format("w{}.example", w);
      witnesses.push_back({name, key.public_key()});
      const std::uint64_t t = 1700000000 + w;
      const Sig64 s = key.sign(as_bytes(fmt::format("cosignature/v1\ntime {}\n{}", t, body)));
      Bytes raw;
      for (int i = 7; i >= 0; --i) raw.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
      raw.insert(raw.end(), s.begin(), s.end());
      note += sig_line(name, note_key_id(name, 0x04, key.public_key()), raw);
    }
    receipt.checkpoint = note;
  }
};

void BM_ReceiptCheck(benchmark::State& state) {
  const ReceiptFixture f;
  if (!receipt_check_offline(f.receipt, f.log, f.witnesses, 3)) state.SkipWithError("fixture does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(receipt_check_offline(f.receipt, f.log, f.witnesses, 3));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptCheck);

std::string prose(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += fmt::format("Line {} of the question, with /home/anna/src/app.cc and mail{}@example.org; "
                       "the token is sk-proj-{:024d} and nothing else matters here.\n",
                       i, i % 50, i % 10);
  out.resize(bytes);
  return out;
}

void BM_Scrub100KB(benchmark::State& state) {
  const std::string text = prose(100 * 1024);
  for (auto _ : state) {
    auto s = tovrin::app::scrubber_new("/home/anna", "anna");
    benchmark::DoNotOptimize(tovrin::app::scrub_text(s, text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Scrub100KB)->Unit(benchmark::kMillisecond);

void BM_RestoreStream16BytePieces(benchmark::State& state) {
  auto s = tovrin::app::scrubber_new("/home/anna", "anna");
  const std::string scrubbed = tovrin::app::scrub_text(s, prose(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto stream = tovrin::app::scrub_restorer_new(s);
    std::size_t out = 0;
    for (std::size_t at = 0; at < scrubbed.size(); at += 16)
      out += tovrin::app::scrub_restore_text(stream, std::string_view(scrubbed).substr(at, 16)).size();
    out += tovrin::app::scrub_restorer_finish(stream).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(scrubbed.size()));
}
BENCHMARK(BM_RestoreStream16BytePieces)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
