// The release key built into the program. This file alone defines it, in an
// object of its own, so that a program linked with another copy of this file
// (the tests' build/testing/tovrin-test-key) carries another key.
#include "cli/app/install/release_list.hpp"

// The maker's release key, in minisign's public-key text form. A build for
// another maker sets its own with -DTOVRIN_RELEASE_KEY=...
#ifndef TOVRIN_RELEASE_KEY
#define TOVRIN_RELEASE_KEY "RWQPuNJLbb+WFRRqPbiEOjnVnI6LtPN1gvaK7VY2FiGUThhAp961pRW8"
#endif

namespace tovrin::install {

std::vector<std::string> built_in_release_keys() { return {TOVRIN_RELEASE_KEY}; }

}  // namespace tovrin::install
