// The process entry.
#include "cli/app/entry.hpp"

int main() { return tovrin::app::program_main(); }
