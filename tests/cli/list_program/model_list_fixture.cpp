// For the end-to-end tests only: tovrin's list of model files with one more
// entry, the tests' fixture file (served by the engine stand-in under this
// SHA-256), so that a friend's computer may be served it. Linked into the
// tests' own build of the program in place of the list's text.
#include <string>

#include "network/proto/model_list.hpp"

namespace tovrin::proto {

std::string_view compiled_model_list_text() {
  static const std::string text = [] {
    std::string t =
#include "network/proto/model_list_builtin.inc"
        ;
    const std::string fixture = R"(
    {
      "model": "fixture",
      "file": "t.gguf",
      "from": "tovrin's tests",
      "sha256": "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed",
      "bytes": 1024,
      "rates": { "read_per_s": 2000.0, "write_per_s": 200.0, "cached_ms": 0.01 },
      "measured": "tests/cli/list_program"
    },)";
    const std::string files = "\"files\": [";
    t.insert(t.find(files) + files.size(), fixture);
    return t;
  }();
  return text;
}

}  // namespace tovrin::proto
