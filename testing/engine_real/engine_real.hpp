// The real engine stand-in for tests and benchmarks: testing/engine_real/quellan on
// the pinned node-llama-cpp that scripts/install-deps keeps in a cache outside the
// tree, and the tiny model testing/tiny_model/write.py makes.
#pragma once

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "testing/run.hpp"
#include "testing/test_cache.hpp"

namespace tovrin::testing {

/// What scripts/install-deps installed the runtime with, as its mark file says.
inline constexpr char kRealEnginePins[] = "node-llama-cpp@3.21.1 @node-llama-cpp/linux-x64@3.21.1 openai@6.30.1\n";

/// The cache folder of the runtime.
inline std::filesystem::path real_engine_cache() { return test_cache_root() / "engine-real"; }

/// Empty when this machine can run the real stand-in; otherwise the one line a
/// test skips with.
inline std::string real_engine_missing() {
  utsname machine{};
  if (::uname(&machine) != 0 || std::string(machine.machine) != "x86_64")
    return "the real engine stand-in's prebuilt runtime runs only on x86-64";
  if (::access("/usr/bin/node", X_OK) != 0) return "node isn't installed, which the real engine stand-in runs on";
  if (read_file(real_engine_cache() / "pinned") != kRealEnginePins)
    return "the real engine stand-in's runtime isn't in " + real_engine_cache().string() +
           " (scripts/install-deps fetches it)";
  return {};
}

/// The node_modules folder of the runtime (node-llama-cpp and the openai client).
inline std::filesystem::path real_engine_modules() { return real_engine_cache() / "node_modules"; }

/// Makes `bin`/quellan: the stand-in, its knobs file `knobs` beside it, and the
/// runtime beside them as hard links (a copy where links can't be made), so a
/// sandbox that binds only the program's folder holds it whole.
inline std::filesystem::path real_engine_in(const std::filesystem::path& bin, const std::string& knobs) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  const fs::path quellan = bin / "quellan";
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_real" / "quellan", quellan, fs::copy_options::overwrite_existing);
  write_file(fs::path(quellan.string() + ".json"), knobs);
  const auto how = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  std::error_code linked;
  fs::copy(real_engine_modules(), bin / "node_modules", how | fs::copy_options::create_hard_links, linked);
  if (linked) {
    fs::remove_all(bin / "node_modules");
    fs::copy(real_engine_modules(), bin / "node_modules", how);
  }
  return quellan;
}

/// Writes the tiny model to `path`; true when the writer succeeded.
inline bool tiny_model(const std::filesystem::path& path) {
  RunOptions o;
  o.args = {(std::filesystem::path(TOVRIN_TESTING_DIR) / "tiny_model" / "write.py").string(), path.string()};
  return run("/usr/bin/python3", o).status == 0;
}

}  // namespace tovrin::testing
