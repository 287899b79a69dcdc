#include "cli/app/entry.hpp"

#include <cstdio>

namespace tovrin::app {
int program_main() {
  std::fputs("tovrin 0.1.1\nACP for editors: agent-client-protocol 0.14.0, protocol version 1\n", stdout);
  return 0;
}
}  // namespace tovrin::app
