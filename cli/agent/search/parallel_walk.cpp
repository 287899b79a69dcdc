// The search's parallel walk: folders are jobs in per-thread queues; a thread takes its
// own newest job and, when it has none, the oldest job of another thread. Each job
// carries the ignore rules in force above its folder as a shared, immutable chain.
#include "cli/agent/search/parallel_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/agent/tools/walk.hpp"

namespace tovrin::search {
namespace {

namespace fs = std::filesystem;

// One ignore file and the rules above it: the most specific file first.
struct RuleNode {
  tools::IgnoreFile file;
  std::shared_ptr<const RuleNode> outer;
};
using Rules = std::shared_ptr<const RuleNode>;

std::optional<bool> decide(const RuleNode* rules, const fs::path& path, bool is_dir) {
  for (; rules; rules = rules->outer.get())
    if (auto d = rules->file.decide(path, is_dir)) return d;
  return std::nullopt;
}

// A rule file's text; nothing when it is missing or no regular file (a named pipe
// would block the walk).
std::optional<std::string> read_rules(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char chunk[16384];
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

Rules with_file(Rules rules, const fs::path& base, int at, const char* name) {
  auto text = read_rules(at, name);
  if (!text) return rules;
  return std::make_shared<const RuleNode>(RuleNode{tools::IgnoreFile(base, *text), std::move(rules)});
}

// A folder's own ignore files on top of the rules above it, as the walker reads them.
Rules with_folder(Rules rules, const fs::path& dir, int dir_fd) {
  rules = with_file(std::move(rules), dir, dir_fd, ".gitignore");
  return with_file(std::move(rules), dir, dir_fd, ".ignore");
}

// The rules in force above `root` itself: the global excludes, the repository's
// exclude file and the ignore files of the parents up to the repository's top.
Rules rules_above(const fs::path& root, const std::optional<fs::path>& global_excludes) {
  Rules rules;
  auto git_root = tools::ignore_rules_top(root);
  fs::path top = git_root.value_or(root.root_path());
  auto globals = global_excludes ? global_excludes : tools::global_git_excludes();
  if (globals) rules = with_file(std::move(rules), top, AT_FDCWD, globals->c_str());
  if (git_root) {
    const fs::path exclude = tools::repo_exclude_file(*git_root);
    rules = with_file(std::move(rules), *git_root, AT_FDCWD, exclude.c_str());
  }
  // The same chain as the walker's, less the root: its files come with its own job.
  std::vector<fs::path> chain;
  for (fs::path d = root;; d = d.parent_path()) {
    chain.push_back(d);
    if (d == top || !d.has_relative_path()) break;
  }
  chain.erase(chain.begin());
  std::reverse(chain.begin(), chain.end());
  for (const auto& d : chain) {
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    rules = with_folder(std::move(rules), d, fd);
    ::close(fd);
  }
  return rules;
}

struct Job {
  fs::path dir;
  Rules rules;  // in force above `dir`
};

struct Entry {
  std::string name;
  unsigned char type;
};

// A listed folder whose files are being visited: its descriptor, its files and the
// next one to take. The thread that listed it and any idle threads take files from it
// one at a time; the descriptor closes when the last of them lets go.
struct Folder {
  struct File {
    std::string name;
    bool regular;
  };
  fs::path dir;
  int fd = -1;
  std::vector<File> files;
  std::atomic<std::size_t> next{0};
  Folder(fs::path path, int d) : dir(std::move(path)), fd(d) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { ::close(fd); }
};
using SharedFolder = std::shared_ptr<Folder>;

class Walk {
 public:
  Walk(std::size_t threads, const std::function<void(std::size_t, const WalkedFile&)>& visit,
       const std::function<void(std::size_t)>& on_start)
      : queues_(threads), visit_(visit), on_start_(on_start) {}

  void run(Job first) {
    push(0, std::move(first));
    std::vector<std::thread> helpers;
    try {
      for (std::size_t i = 1; i < queues_.size(); ++i)
        helpers.emplace_back([this, i] {
          if (on_start_) on_start_(i);
          work(i);
        });
    } catch (const std::system_error&) {
      // No more threads to be had: those made so far share the walk.
    }
    if (on_start_) on_start_(0);
    work(0);
    for (auto& t : helpers) t.join();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<Job> jobs;
    // The folder this thread is visiting while others may still take files from it.
    SharedFolder sharing;
  };

  // Wakes a sleeping thread, or all of them, when there is new work.
  void wake(bool all) {
    if (sleepers_.load() == 0) return;
    std::lock_guard lock(idle_mutex_);
    if (all) idle_.notify_all();
    else idle_.notify_one();
  }

  void push(std::size_t worker, Job job) {
    pending_.fetch_add(1);
    {
      std::lock_guard lock(queues_[worker].mutex);
      queues_[worker].jobs.push_back(std::move(job));
    }
    queued_.fetch_add(1);
    wake(false);
  }

  std::optional<Job> take(std::size_t worker) {
    for (std::size_t k = 0; k < queues_.size(); ++k) {
      std::size_t i = (worker + k) % queues_.size();
      std::lock_guard lock(queues_[i].mutex);
      auto& jobs = queues_[i].jobs;
      if (jobs.empty()) continue;
      // Its own newest job keeps a thread deep in one subtree; a stolen oldest one is
      // likely the largest subtree left.
      Job job = k == 0 ? std::move(jobs.back()) : std::move(jobs.front());
      if (k == 0) jobs.pop_back();
      else jobs.pop_front();
      queued_.fetch_sub(1);
      return job;
    }
    return std::nullopt;
  }

  // Offers the rest of `folder`'s files to idle threads. `shared_` counts the queues
  // whose `sharing` is set, so sleepers know there is something to take.
  void share(std::size_t worker, const SharedFolder& folder) {
    {
      std::lock_guard lock(queues_[worker].mutex);
      // A folder left there is one whose last file was taken but not yet withdrawn.
      if (!queues_[worker].sharing) shared_.fetch_add(1);
      queues_[worker].sharing = folder;
    }
    wake(true);
  }

  void withdraw(std::size_t owner, const Folder* folder) {
    std::lock_guard lock(queues_[owner].mutex);
    if (queues_[owner].sharing.get() != folder) return;
    queues_[owner].sharing.reset();
    shared_.fetch_sub(1);
  }

  // The shared folder with the most files left, and the thread sharing it.
  std::optional<std::pair<SharedFolder, std::size_t>> folder_to_help() {
    std::optional<std::pair<SharedFolder, std::size_t>> best;
    std::size_t most = 0;
    for (std::size_t i = 0; i < queues_.size(); ++i) {
      std::lock_guard lock(queues_[i].mutex);
      const SharedFolder& f = queues_[i].sharing;
      if (!f) continue;
      const std::size_t next = f->next.load(std::memory_order_relaxed);
      const std::size_t left = next < f->files.size() ? f->files.size() - next : 0;
      if (left > most) {
        most = left;
        best.emplace(f, i);
      }
    }
    return best;
  }

  // Visits the folder's files one at a time until none is left to take. Whoever takes
  // the last one withdraws the folder from `owner`'s queue first.
  void visit_files(std::size_t worker, std::size_t owner, Folder& folder) {
    const std::size_t n = folder.files.size();
    while (true) {
      const std::size_t i = folder.next.fetch_add(1);
      if (i >= n) return;
      if (i + 1 == n && n > 1) withdraw(owner, &folder);
      const Folder::File& f = folder.files[i];
      visit_(worker, WalkedFile{folder.fd, f.name.c_str(), &folder.dir, f.regular});
    }
  }

  void work(std::size_t worker) {
    while (true) {
      if (auto job = take(worker)) {
        folder(worker, *job);
        if (pending_.fetch_sub(1) == 1) {
          std::lock_guard lock(idle_mutex_);
          idle_.notify_all();
        }
        continue;
      }
      if (auto help = folder_to_help()) {
        visit_files(worker, help->second, *help->first);
        continue;
      }
      std::unique_lock lock(idle_mutex_);
      sleepers_.fetch_add(1);
      idle_.wait(lock, [&] { return pending_.load() == 0 || queued_.load() > 0 || shared_.load() > 0; });
      sleepers_.fetch_sub(1);
      // Files still shared when the last folder is done are taken before leaving.
      if (pending_.load() == 0 && shared_.load() == 0) return;
    }
  }

  // The folder's entries, read with getdents64 on the folder's own descriptor (no
  // copy of it for a DIR stream: two system calls fewer a folder).
  static std::vector<Entry> listing(int fd) {
    std::vector<Entry> entries;
    alignas(8) char buffer[32768];
    while (true) {
      const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += e->d_reclen;
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        entries.push_back({std::string(name), type});
      }
    }
    return entries;
  }

  void folder(std::size_t worker, const Job& job) {
    int fd = ::open(job.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    auto shared = std::make_shared<Folder>(job.dir, fd);
    Rules rules = with_folder(job.rules, job.dir, fd);
    std::vector<Entry> entries = listing(fd);
    // Folders first, so that idle threads can take them while this one reads files.
    // A file's whole path is made only when rules must judge it.
    for (Entry& e : entries) {
      const bool is_dir = e.type == DT_DIR;
      if (!is_dir && e.type == DT_LNK) continue;
      if (is_dir || rules) {
        fs::path path = job.dir / e.name;
        if (decide(rules.get(), path, is_dir).value_or(false)) continue;
        if (is_dir) {
          push(worker, Job{std::move(path), rules});
          continue;
        }
      }
      shared->files.push_back({std::move(e.name), e.type == DT_REG});
    }
    if (shared->files.empty()) return;
    // Idle threads may take this folder's files, one at a time, while this one does.
    if (shared->files.size() > 1 && queues_.size() > 1) share(worker, shared);
    visit_files(worker, worker, *shared);
    // Everything is taken (the last taker withdrew it): those still visiting hold
    // their own reference.
  }

  std::vector<Queue> queues_;
  const std::function<void(std::size_t, const WalkedFile&)>& visit_;
  const std::function<void(std::size_t)>& on_start_;
  std::atomic<std::size_t> pending_{0};  // jobs pushed and not yet done
  std::atomic<std::size_t> queued_{0};   // jobs waiting in a queue
  std::atomic<std::size_t> shared_{0};   // queues sharing a folder's files
  std::atomic<std::size_t> sleepers_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
};

}  // namespace

void parallel_walk(const fs::path& root_in, const ParallelWalkOptions& options,
                   const std::function<void(std::size_t, const WalkedFile&)>& visit) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(root_in, ec);
  if (ec) root = root_in;
  Walk walk(std::max<std::size_t>(1, options.threads), visit, options.on_start);
  walk.run(Job{root, rules_above(root, options.global_excludes)});
}

}  // namespace tovrin::search
