// The baseline for start-up: the least a C++ program can do, built with our flags.
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
