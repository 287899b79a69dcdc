// Finding and ending the programs a test left running, through /proc.
#include "testing/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace tovrin::testing {
namespace fs = std::filesystem;
namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

}  // namespace

std::vector<std::pair<int, std::string>> programs_naming(const fs::path& path) {
  std::vector<std::pair<int, std::string>> out;
  const std::string wanted = path.string();
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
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

std::vector<std::string> programs_left(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto running = programs_naming(path);
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = programs_naming(path);
  }
  std::vector<std::string> left;
  for (const auto& [pid, line] : running) {
    ::kill(pid, SIGKILL);
    left.push_back(line);
  }
  return left;
}

std::vector<std::string> own_args() { return nul_words(file_bytes("/proc/self/cmdline")); }

}  // namespace tovrin::testing
