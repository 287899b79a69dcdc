// Runs a fuzz target without libFuzzer: its seeds, then deterministic
// mutations of them (TOVRIN_FUZZ_ROUNDS of them, 20,000 by default).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::uint64_t& rng) {
  const int edits = 1 + static_cast<int>(next(rng) % 4);
  for (int i = 0; i < edits; ++i) {
    const auto r = next(rng);
    const std::size_t at = s.empty() ? 0 : r % (s.size() + 1);
    switch (r >> 60) {
      case 0: case 1: case 2: case 3:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(next(rng));
        break;
      case 4: case 5:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(next(rng)));
        break;
      case 6: case 7:
        if (!s.empty()) s.erase(at % s.size(), 1 + next(rng) % 8);
        break;
      case 8:
        s.resize(at);
        break;
      case 9:
        if (!s.empty()) s.append(s.substr(at % s.size(), next(rng) % 16));
        break;
      default:
        // Forge a length or count: four 0xff bytes somewhere.
        if (s.size() >= 4) s.replace(at % (s.size() - 3), 4, "\xff\xff\xff\xff");
        break;
    }
  }
  return s;
}

}  // namespace

int main() {
  const std::vector<std::string> seeds = tovrin::fuzz::seeds();
  std::uint64_t rng = 0x9e3779b97f4a7c15ULL;
  run("");
  for (const auto& s : seeds) run(s);
  // A short run by default; TOVRIN_FUZZ_ROUNDS asks for a longer one.
  long rounds = 20000;
  if (const char* env = std::getenv("TOVRIN_FUZZ_ROUNDS")) rounds = std::max(1L, std::atol(env));
  for (long i = 0; i < rounds; ++i) {
    const std::string& base = seeds.empty() ? std::string() : seeds[next(rng) % seeds.size()];
    run(mutate(base, rng));
  }
  std::printf("%zu seeds, %ld mutations: clean\n", seeds.size(), rounds);
  return 0;
}
