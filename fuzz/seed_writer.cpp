// Writes a fuzz target's seeds into the folder given as the only argument
// (seed-0000, seed-0001, …), for libFuzzer to start its corpus from.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const auto seeds = tovrin::fuzz::seeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%04zu", i);
    std::ofstream(folder / name, std::ios::binary) << seeds[i];
  }
  return 0;
}
