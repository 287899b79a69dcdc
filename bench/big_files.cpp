// The file tools on large files against plain file work measured in the same run:
// read against one read of the file, edit and apply_patch (one change in the
// middle) against one read, one search and one write of the new file. Each at 1,
// 10 and 50 MB: the median time of the tool over the floor's, and the tool's peak
// memory above what the process held before, over the file's size.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/runner/file_tools.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/read.hpp"

namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;

// Source-like lines, a few of them with characters beyond ASCII.
std::string file_text(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 100);
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ");";
    if (i % 100 == 0) s += " // r\xc3\xa9sum\xc3\xa9";
    s += '\n';
  }
  return s;
}

std::string middle_line(const std::string& text) {
  std::size_t at = text.find('\n', text.size() / 2) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// Resident memory now and at its peak since the last reset, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measure {
  double seconds = 0;
  double peak_mib = 0;  // above the resident memory before the call
};

Measure measure(const std::function<void()>& work) {
  reset_peak();
  const long before = status_kib("VmRSS:");
  const auto start = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string plain_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [fd](char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, buffer + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  ::close(fd);
  return out;
}

// Read, find, and write the changed file through a temporary file and a rename.
void plain_edit(const fs::path& path, const std::string& old, const std::string& neu) {
  const std::string text = plain_read(path);
  const void* found = ::memmem(text.data(), text.size(), old.data(), old.size());
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  const fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  iovec parts[3] = {{const_cast<char*>(text.data()), at},
                    {const_cast<char*>(neu.data()), neu.size()},
                    {const_cast<char*>(text.data()) + at + old.size(), text.size() - at - old.size()}};
  if (::writev(fd, parts, 3) < 0) std::perror("writev");
  ::close(fd);
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  // Large blocks always mapped, and given back when freed, so that each call's peak
  // is its own (glibc otherwise raises the threshold after the first large free).
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  const fs::path folder = fs::temp_directory_path() / ("tovrin-bench-big-files-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::printf("bench_big_files: median of %d runs; time over the floor's, peak memory above the start over the file\n",
              repeats);
  for (const std::size_t mib : {1, 10, 50}) {
    const std::string text = file_text(mib << 20);
    const fs::path path = folder / "big.txt";
    std::ofstream(path, std::ios::binary) << text;
    const std::string line = middle_line(text);
    const std::string changed = line + " // changed";
    tovrin::tools::ToolContext ctx;
    ctx.project = fs::canonical(folder);
    std::vector<double> read_s, floor_read_s, edit_s, patch_s, floor_edit_s;
    double read_peak = 0, edit_peak = 0, patch_peak = 0, floor_peak = 0;
    bool ok = true;
    for (int r = 0; r < repeats; ++r) {
      Measure f = measure([&] { std::string t = plain_read(path); });
      floor_read_s.push_back(f.seconds);
      floor_peak = std::max(floor_peak, f.peak_mib);
      Measure m = measure([&] { ok = tovrin::tools::read_tool_run(ctx, Json{{"path", "big.txt"}}).ok && ok; });
      read_s.push_back(m.seconds);
      read_peak = std::max(read_peak, m.peak_mib);

      Measure fe = measure([&] { plain_edit(path, line, changed); });
      plain_edit(path, changed, line);
      floor_edit_s.push_back(fe.seconds);
      (void)tovrin::tools::read_tool_run(ctx, Json{{"path", "big.txt"}});
      Measure e = measure([&] {
        ok = tovrin::agent::runner::edit_call_run(ctx, Json{{"path", "big.txt"}, {"old", line}, {"new", changed}}).ok && ok;
      });
      edit_s.push_back(e.seconds);
      edit_peak = std::max(edit_peak, e.peak_mib);
      const std::string patch = "*** Begin Patch\n*** Update File: big.txt\n@@\n-" + changed + "\n+" + line +
                                "\n*** End Patch\n";
      Measure p = measure([&] { ok = tovrin::tools::apply_patch_call_run(ctx, Json{{"input", patch}}).ok && ok; });
      patch_s.push_back(p.seconds);
      patch_peak = std::max(patch_peak, p.peak_mib);
    }
    if (!ok) {
      std::printf("  %zu MB: a tool call failed\n", mib);
      return 1;
    }
    const double floor_r = median(floor_read_s), floor_e = median(floor_edit_s);
    const double size = static_cast<double>(mib);
    std::printf("  %2zu MB: read %.3f s (%.2f x, peak %.2f x) | edit %.3f s (%.2f x, peak %.2f x) | apply_patch %.3f s "
                "(%.2f x, peak %.2f x) | floors: read %.3f s (peak %.2f x), read+find+write %.3f s\n",
                mib, median(read_s), median(read_s) / floor_r, read_peak / size, median(edit_s),
                median(edit_s) / floor_e, edit_peak / size, median(patch_s), median(patch_s) / floor_e,
                patch_peak / size, floor_r, floor_peak / size, floor_e);
  }
  fs::remove_all(folder);
  return 0;
}
