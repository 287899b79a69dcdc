// The median of repeated timings: the benchmarks' figure for work whose single
// runs are short enough for the scheduler's noise to matter.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tovrin::bench {

/// The median of `runs` timings of `work`, in milliseconds.
template <class Work>
double median_ms(int runs, Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace tovrin::bench
