// The process entry.
#include <malloc.h>

#include <string>
#include <vector>

#include "cli/app/runner/entry.hpp"
#include "cli/app/runner/runner.hpp"

int main(int argc, char** argv) {
  // A task's step makes and drops strings of the conversation's size, a little longer each
  // step. With glibc's moving threshold each of them was a fresh mapping (the threshold rises
  // only to the size of the last one freed), faulted in page by page and unmapped again.
  // Below 4 MiB they come from the heap, and up to 16 MiB of its free top is kept.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  tovrin::app::set_process_args(std::vector<std::string>(argv, argv + argc));
  return tovrin::app::program_main();
}
