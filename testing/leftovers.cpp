// Finding and ending the programs a test left running, through /proc.
#include "testing/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tovrin::testing {
namespace fs = std::filesystem;
namespace {

// A /proc file's bytes; what can't be read (the process ended meanwhile) reads empty.
std::string file_bytes(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> nul_words(const std::string& all) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      words.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  if (start < all.size()) words.push_back(all.substr(start));
  return words;
}

// Whether `word` holds `path` as a whole path or the start of one below it.
bool names_path(const std::string& word, const std::string& path) {
  for (std::size_t at = word.find(path); at != std::string::npos; at = word.find(path, at + 1)) {
    const std::size_t after = at + path.size();
    if (after == word.size() || word[after] == '/') return true;
  }
  return false;
}

// The parent's id from /proc/PID/stat, whose second field (the name, in parentheses)
// may hold blanks and parentheses itself; 0 when it can't be read.
int parent_of(int pid) {
  const std::string stat = file_bytes(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return std::atoi(stat.c_str() + stat.find(' ', close + 3));
}

}  // namespace

std::vector<std::pair<int, std::string>> programs_naming(const fs::path& path) {
  std::vector<std::pair<int, std::string>> out;
  const std::string wanted = path.string();
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == self) continue;
    // A zombie's command line reads empty: it has ended and only waits to be reaped.
    const std::vector<std::string> words = nul_words(file_bytes(it->path() / "cmdline"));
    bool named = false;
    std::string line;
    for (const std::string& w : words) {
      named = named || names_path(w, wanted);
      line += (line.empty() ? "" : " ") + w;
    }
    if (named) out.emplace_back(pid, line);
  }
  return out;
}

std::vector<std::pair<int, std::string>> programs_gone_astray(const fs::path& path) {
  auto running = programs_naming(path);
  const int self = static_cast<int>(::getpid());
  auto descends_from_self = [self](int pid) {
    for (int hops = 0; pid > 1 && hops < 64; ++hops)
      if ((pid = parent_of(pid)) == self) return true;
    return false;
  };
  std::erase_if(running, [&](const auto& p) { return descends_from_self(p.first); });
  return running;
}

std::vector<std::string> programs_left(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto running = programs_gone_astray(path);
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = programs_gone_astray(path);
  }
  std::vector<std::string> left;
  for (const auto& [pid, line] : running) {
    ::kill(pid, SIGKILL);
    left.push_back(line);
  }
  return left;
}

bool program_running_with(const std::string& marker) {
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atoi(name.c_str()) == self) continue;
    std::string line;
    for (const std::string& w : nul_words(file_bytes(it->path() / "cmdline"))) line += (line.empty() ? "" : " ") + w;
    if (line.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> own_args() { return nul_words(file_bytes("/proc/self/cmdline")); }

}  // namespace tovrin::testing
