// toml++'s compiled part, built into the library from the headers Debian installs
// instead of being taken from libtomlplusplus.so at every start. The rest of the
// tree includes cli/agent/toml.hpp for the declarations only (TOML_HEADER_ONLY=0);
// this unit, outside the unity batches, holds the one copy of the definitions,
// configured by the same header.
#define TOML_IMPLEMENTATION
#include "cli/agent/toml.hpp"
