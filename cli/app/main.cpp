// The process entry.
#include <malloc.h>

#include <string>
#include <vector>

#include "cli/app/runner/entry.hpp"
#include "cli/app/runner/runner.hpp"

int main(int argc, char** argv) {
  // A task's step makes and drops strings of the conversation's size, a little longer each
  // step. Left to glibc's moving threshold, some of them were fresh mappings and most frees
  // of them gave the heap's top back to the system, to be faulted in again the next step.
  // Below 4 MiB they come from the heap, and up to 16 MiB of its free top is kept.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // Every thread that allocates would otherwise get an arena of its own (up to eight a
  // core), and what each frees stays with it: a two-hour session grew by tens of MiB of
  // free memory spread over them while what it held stayed flat. Two arenas, with each
  // thread's own small cache in front of them.
  mallopt(M_ARENA_MAX, 2);
  tovrin::app::set_process_args(std::vector<std::string>(argv, argv + argc));
  return tovrin::app::program_main();
}
