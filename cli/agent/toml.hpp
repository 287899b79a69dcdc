// toml++ as the tree uses it. Every unit that reads TOML includes this header,
// never <toml++/toml.h> itself, so the library is configured the same way in
// every unit and every build type (its inline functions are compiled into each).
//
// The library's own assertions are off. They check its parser's invariants,
// and some of them hold only for the input its authors expected: a table
// header such as `[{"type"` reaches the key reader with a character that
// starts no key, and the assertion there aborts a Debug build on a file
// someone else wrote, where a release build goes on to the parser's error
// ("expected bare key starting character or string delimiter, saw '{'").
// With them off every build gives that error, which the readers report as
// the file's problem. The assertions that tell the optimiser to assume what
// they check are made plain no-ops too: under clang an assumption that a
// hostile file breaks is undefined behaviour.
#pragma once

#define TOML_ASSERT(expr) static_assert(true)
// The library's macros are defined once (its headers are included once), so
// the assumptions can be replaced between its settings and its code.
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>
