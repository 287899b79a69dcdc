// Runs a fuzz target without libFuzzer, as ctest does in every build: the empty
// input, the target's seeds, then every input kept in fuzz/corpus/<name>/
// (findings of earlier fuzzing runs, kept so they stay fixed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int, char** argv) {
  namespace fs = std::filesystem;
  // Each target is named after its corpus folder.
  const std::string name = fs::path(argv[0]).filename().string();
  run("");
  const std::vector<std::string> seeds = tovrin::fuzz::seeds();
  for (const auto& s : seeds) run(s);
  std::vector<fs::path> kept;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(TOVRIN_SOURCE_DIR) / "fuzz" / "corpus" / name, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) kept.push_back(it->path());
  }
  std::sort(kept.begin(), kept.end());
  for (const auto& p : kept) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    run(bytes.str());
  }
  std::printf("%s: %zu seeds and %zu kept inputs ran clean\n", name.c_str(), seeds.size(), kept.size());
  return 0;
}
