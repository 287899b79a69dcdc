// BLAKE3 as the build compiles it against Debian's b3sum on one thread: a 100 MB
// file read in 64 KiB pieces and hashed, against `b3sum --no-mmap` of the same file
// (which reads it the same way, on one thread). Goal: within 1.5 times b3sum's time.
// Each figure is the median of several runs taken in turn after a warm-up that fills
// the page cache; the two digests are compared as well.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encodings.hpp"
#include "network/rings-core/tree_hash.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kB3sum = "/usr/bin/b3sum";
constexpr std::size_t kFileBytes = 100'000'000;
constexpr int kRuns = 7;

std::string hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto hash = tovrin::rings::TreeHash::plain();
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    hash.update(tovrin::rings::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return tovrin::hex_encode(tovrin::rings::ByteView(hash.digest()));
}

// b3sum's hex digest of the file, its output read from a pipe.
std::string b3sum_file(const fs::path& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string file = path.string();
  char* argv[] = {const_cast<char*>(kB3sum), const_cast<char*>("--no-mmap"), const_cast<char*>("--no-names"),
                  const_cast<char*>(file.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kB3sum, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

template <class Work>
double elapsed_ms(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  if (::access(kB3sum, X_OK) != 0) {
    std::printf("bench_tree_hash: %s is missing (scripts/install-deps installs it)\n", kB3sum);
    return 1;
  }
  const fs::path path = fs::temp_directory_path() / ("tovrin-bench-tree-hash-" + std::to_string(::getpid()));
  {
    std::ofstream file(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 2463534242u;  // xorshift: bytes that no shortcut of the hash could exploit
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
  }
  const std::string ours_digest = hash_file(path);
  const std::string theirs_digest = b3sum_file(path);
  std::vector<double> ours, theirs;
  for (int r = 0; r < kRuns; ++r) {
    ours.push_back(elapsed_ms([&] { (void)hash_file(path); }));
    theirs.push_back(elapsed_ms([&] { (void)b3sum_file(path); }));
  }
  fs::remove(path);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double ours_ms = ours[ours.size() / 2], theirs_ms = theirs[theirs.size() / 2];
  const double ratio = ours_ms / theirs_ms;
  const bool same = !ours_digest.empty() && ours_digest == theirs_digest;
  std::printf("bench_tree_hash: 100 MB, median of %d: ours %.1f ms, b3sum --no-mmap %.1f ms, ratio %.2f (goal 1.5) %s\n",
              kRuns, ours_ms, theirs_ms, ratio, ratio <= 1.5 ? "ok" : "OVER");
  if (!same) std::printf("bench_tree_hash: the digests differ: ours %s, b3sum %s\n", ours_digest.c_str(), theirs_digest.c_str());
  return same && ratio <= 1.5 ? 0 : 1;
}
