// Fuzzes the signed-note and checkpoint readers and the inclusion-proof walk.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/encodings.hpp"
#include "fuzz/fuzz.hpp"
#include "network/rings-core/checkpoint.hpp"

namespace {

using namespace tovrin::rings;

const KeyPair& log_key() {
  static const KeyPair k = KeyPair::from_seed(Fixed<32>{1});
  return k;
}

std::string signed_note(const std::string& body) {
  const NoteVerifier v = *log_note_verifier("log.example", log_key().public_key());
  const Sig64 sig = log_key().sign(as_bytes(body));
  std::string raw;
  for (int i = 3; i >= 0; --i) raw += static_cast<char>((v.id >> (8 * i)) & 0xff);
  raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  return body + "\n\xE2\x80\x94 log.example " + tovrin::base64_encode(raw, tovrin::Base64::Standard) + "\n";
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {std::string(1, '\0') + signed_note("log.example\n7\nuH2RNEnbTHLIHfQFHMX3/4q//aNa6iED3Tb97gtETN0=\n"),
          std::string(1, '\1') + "log.example\n7\nuH2RNEnbTHLIHfQFHMX3/4q//aNa6iED3Tb97gtETN0=\next\n",
          std::string(1, '\2') + std::string(8 + 8 + 32 * 5, 'a')};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const NoteVerifier log = *log_note_verifier("log.example", log_key().public_key());
  static const std::vector<PinnedWitness> witnesses = {{"w.example", Key32{}}};
  switch (data[0] % 3) {
    case 0: (void)log_checkpoint_check(text, log, witnesses, 0); break;
    case 1: (void)checkpoint_body_parse(text); break;
    default: {
      if (text.size() < 16) return 0;
      std::uint64_t index = 0, tree = 0;
      for (int i = 0; i < 8; ++i) index = (index << 8) | static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]);
      for (int i = 8; i < 16; ++i) tree = (tree << 8) | static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]);
      std::vector<Digest32> proof;
      for (std::size_t at = 16; at + 32 <= text.size() && proof.size() < 70; at += 32) {
        Digest32 d;
        std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), 32, d.begin());
        proof.push_back(d);
      }
      (void)inclusion_proof_check(proof, index, Digest32{}, tree, Digest32{});
    }
  }
  return 0;
}
