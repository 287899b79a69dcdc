// The process entry.
#include <string>
#include <vector>

#include "cli/app/runner/entry.hpp"
#include "cli/app/runner/runner.hpp"

int main(int argc, char** argv) {
  tovrin::app::set_process_args(std::vector<std::string>(argv, argv + argc));
  return tovrin::app::program_main();
}
