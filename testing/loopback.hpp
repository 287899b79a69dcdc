// Bringing up the loopback of a network namespace a test or benchmark made for
// itself (a new namespace starts with it down).
#pragma once

namespace tovrin::testing {

/// Sets `lo` up in the calling thread's network namespace; whether it is up.
bool loopback_up();

}  // namespace tovrin::testing
