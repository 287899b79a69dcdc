// The search tool's run: its arguments, the parallel walk and the answer.
#include "cli/agent/search/search.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/search/parallel_walk.hpp"

namespace tovrin::search {
namespace {

enum class Mode { Lines, Names, Definitions };

tools::ToolReply failed(std::string text) { return tools::first_line_reply(std::move(text)); }

std::size_t context_argument(const nlohmann::json& arguments) {
  auto it = arguments.find("context");
  if (it == arguments.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxContext));
  std::int64_t n = it->get<std::int64_t>();
  return n <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(n, kMaxContext));
}

bool flag_argument(const nlohmann::json& arguments, const char* name) {
  auto it = arguments.find(name);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// A reading buffer mapped on its own (not from the allocator's heaps) that grows
// without filling its new room; `warm` maps in its start at once.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    release();
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = n;
  }
  // Faults in the first `bytes` in one call, before the walk's threads read files: a
  // page fault per page later would each take the process's memory-map lock, which
  // the threads then wait for whenever another maps or protects memory.
  void warm(std::size_t bytes) {
    bytes = std::min(bytes, capacity_);
    // A kernel without it refuses the call: the pages then fault in as reads touch them.
    if (data_ && bytes > 0) (void)::madvise(data_, bytes, kPopulateWrite);
  }
  char* data() { return data_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size}; }
  std::size_t size = 0;

 private:
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;
#endif
  void release() {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// What a walking thread maps in before it starts: most source files are far smaller.
constexpr std::size_t kWarmBytes = 256 * 1024;

// Reads a regular file whole when it is at most the size limit: `name` in the folder
// `at` (AT_FDCWD: the current folder), never through a link; `path()` gives its whole
// path for the permission check.
enum class ReadResult { Ok, Skip, Kept };
template <class PathOf>
ReadResult read_small_file(int at, const char* name, const PathOf& path,
                           const std::function<bool(const fs::path&)>& kept, ReadBuffer& out) {
  int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ReadResult::Skip;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Skip;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return ReadResult::Skip;
  if (kept && kept(path())) return ReadResult::Kept;
  // Room for one byte past the limit, so a file that grew past it meanwhile is noticed.
  out.reserve(kMaxFileBytes + 1);
  out.size = 0;
  while (out.size < out.capacity()) {
    ssize_t n = ::read(fd, out.data() + out.size, out.capacity() - out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Skip;
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
    // The whole file as its size said: no read more to find its end (a file that
    // grows now could as well have grown a moment later).
    if (st.st_size > 0 && out.size == static_cast<std::size_t>(st.st_size)) break;
  }
  return out.size > kMaxFileBytes ? ReadResult::Skip : ReadResult::Ok;
}

bool looks_binary(std::string_view bytes) {
  return std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryProbe)) != nullptr;
}

struct Walked {
  std::vector<FileFindings> files;
  std::uint64_t kept = 0;
};

// What one walking thread keeps: its own matcher (compiled on that thread, with its
// first file, so the threads compile theirs at once), reading buffer and findings.
struct Worker {
  std::optional<Matcher> own;
  ReadBuffer buffer;
  std::vector<FileFindings> found;
  std::uint64_t kept = 0;
  const Matcher& matcher(const Matcher& shared) {
    if (!own) own.emplace(shared.clone());
    return *own;
  }
};

// Reads and searches the files the walk finds, or matches their names, on the
// walking threads themselves.
class Visit {
 public:
  Visit(const SearchTask& task, Mode mode, const std::optional<Glob>& in, const std::optional<Glob>& names,
        const Matcher& matcher, std::size_t context, std::size_t threads)
      : task_(task), mode_(mode), in_(in), names_(names), matcher_(matcher), context_(context), workers_(threads) {}

  // `f` in its folder, or (folder_fd AT_FDCWD) the one file `whole` searched alone.
  void search_file_visit(std::size_t worker, const WalkedFile& f, const fs::path* whole = nullptr) {
    Worker& w = workers_[worker];
    // The whole path and the shown path are made only when something needs them:
    // most files searched for lines have no finding.
    std::optional<fs::path> made;
    auto path = [&]() -> const fs::path& {
      if (whole) return *whole;
      if (!made) made = f.path();
      return *made;
    };
    std::string shown;
    if (in_ || mode_ == Mode::Names) shown = tools::path_shown_in_project(*task_.tools, path());
    if (in_ && !in_->matches(shown)) return;
    if (mode_ == Mode::Names) {
      if (f.regular && (names_ ? names_->matches(shown) : w.matcher(matcher_).matches(shown)))
        w.found.push_back({shown, {}, 1});
      return;
    }
    if (whole ? tools::secret_file_name(*whole) : tools::secret_file_name(fs::path(f.name))) return;
    ReadResult read = read_small_file(f.folder_fd, f.name, path, task_.kept_from_agent, w.buffer);
    if (read == ReadResult::Kept) ++w.kept;
    if (read != ReadResult::Ok || looks_binary(w.buffer.view())) return;
    FileFindings findings;
    search_bytes(w.matcher(matcher_), w.buffer.view(), context_, findings);
    if (findings.count == 0) return;
    findings.shown = in_ ? std::move(shown) : tools::path_shown_in_project(*task_.tools, path());
    w.found.push_back(std::move(findings));
  }

  /// Sets up a walking thread's reading buffer before it takes work.
  void start(std::size_t worker) {
    if (mode_ != Mode::Lines) return;
    ReadBuffer& buffer = workers_[worker].buffer;
    buffer.reserve(kMaxFileBytes + 1);
    buffer.warm(kWarmBytes);
  }

  /// Every worker's findings in path order.
  Walked take() {
    Walked out;
    for (Worker& w : workers_) {
      out.kept += w.kept;
      std::move(w.found.begin(), w.found.end(), std::back_inserter(out.files));
    }
    std::vector<std::pair<fs::path, std::size_t>> keys;
    keys.reserve(out.files.size());
    for (std::size_t i = 0; i < out.files.size(); ++i) keys.emplace_back(fs::path(out.files[i].shown), i);
    std::sort(keys.begin(), keys.end());
    std::vector<FileFindings> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(std::move(out.files[key.second]));
    out.files = std::move(sorted);
    return out;
  }

 private:
  const SearchTask& task_;
  Mode mode_;
  const std::optional<Glob>& in_;
  const std::optional<Glob>& names_;
  const Matcher& matcher_;
  std::size_t context_;
  std::vector<Worker> workers_;
};

Walked walk_and_visit(const SearchTask& task, const fs::path& root, Mode mode, const std::optional<Glob>& in,
                      const std::optional<Glob>& names, const Matcher& matcher, std::size_t context) {
  std::size_t threads = task.threads ? task.threads : std::max(2u, std::thread::hardware_concurrency());
  std::error_code ec;
  auto status = fs::symlink_status(root, ec);
  if (fs::is_regular_file(status)) {
    Visit visit(task, mode, in, names, matcher, context, 1);
    visit.search_file_visit(0, WalkedFile{AT_FDCWD, root.c_str(), &root, true}, &root);
    return visit.take();
  }
  Visit visit(task, mode, in, names, matcher, context, threads);
  ParallelWalkOptions options;
  options.global_excludes = task.global_excludes;
  options.threads = threads;
  options.on_start = [&](std::size_t worker) { visit.start(worker); };
  parallel_walk(root, options, [&](std::size_t worker, const WalkedFile& f) {
    visit.search_file_visit(worker, f);
  });
  return visit.take();
}

std::string kept_note(std::uint64_t kept) {
  if (kept == 1) return "(1 file the person's permissions keep from you unasked wasn't searched)\n";
  return fmt::format("({} files the person's permissions keep from you unasked weren't searched)\n", kept);
}

tools::ToolReply lines_or_names_answer(Mode mode, const Walked& walked, const std::string& text, std::size_t context,
                                       std::string answer) {
  std::string_view kind = mode == Mode::Names ? "file names" : "lines";
  if (walked.kept > 0) answer += kept_note(walked.kept);
  std::uint64_t total = 0;
  for (const auto& f : walked.files) total += f.count;
  if (walked.files.empty()) {
    answer += fmt::format("no {} match {}\n", kind, tools::quoted_form(text));
  } else {
    std::vector<std::string> out;
    std::vector<std::string> shown_paths;
    std::vector<std::pair<std::string, std::uint64_t>> rest;
    std::uint64_t shown = 0;
    std::size_t bytes = 0;
    for (const FileFindings& f : walked.files) {
      if (mode == Mode::Names) {
        if (shown < kShownFindings) {
          out.push_back(f.shown);
          shown_paths.push_back(f.shown);
          ++shown;
        } else {
          rest.emplace_back(f.shown, 1);
        }
        continue;
      }
      if (shown >= kShownFindings || bytes >= kShownBytes) {
        rest.emplace_back(f.shown, f.count);
        continue;
      }
      std::uint64_t from_file = 0;
      bool any = false;
      for (const FoundLine& e : f.entries) {
        std::string line;
        if (e.kind == FoundLine::Kind::Break) {
          if (!any) continue;
          line = "--";
        } else if (e.kind == FoundLine::Kind::Match) {
          line = fmt::format("{}:{}: {}", f.shown, e.line, search_line_text(e.text, context > 0));
          ++shown;
          ++from_file;
        } else {
          line = fmt::format("{}-{}- {}", f.shown, e.line, search_line_text(e.text, true));
        }
        any = true;
        bytes += line.size() + 1;
        out.push_back(std::move(line));
        if (shown >= kShownFindings || bytes >= kShownBytes) break;
      }
      if (from_file > 0) {
        if (context > 0) {
          out.emplace_back("--");
          bytes += 3;
        }
        shown_paths.push_back(f.shown);
        if (f.count > from_file) rest.emplace_back(f.shown, f.count - from_file);
      } else {
        rest.emplace_back(f.shown, f.count);
      }
    }
    if (!out.empty() && out.back() == "--") out.pop_back();
    for (const auto& line : out) {
      answer += line;
      answer += '\n';
    }
    if (shown < total) answer += search_rest_note(total - shown, kind, std::move(rest));
    if (auto note = search_read_paths_note(shown_paths)) answer += *note;
  }
  tools::ToolReply reply;
  reply.text = std::move(answer);
  reply.summary = fmt::format("searched for {}: {} {}", tools::quoted_form(text), total, kind);
  reply.ok = true;
  return reply;
}

tools::ToolReply definitions_answer(const Definitions& found, const std::string& text, std::string answer) {
  if (found.entries.empty()) {
    answer += fmt::format("no definitions match {}\n", tools::quoted_form(text));
    if (found.no_definitions)
      answer +=
          "(definitions are read from Rust, Python, TypeScript, JavaScript, Go, Java and Ruby files, and there are "
          "none here; search the text instead)\n";
  } else {
    std::vector<std::string> paths;
    std::size_t written = 0, bytes = 0;
    for (; written < found.entries.size(); ++written) {
      if (written >= kShownFindings || bytes >= kShownBytes) break;
      const auto& [path, line] = found.entries[written];
      answer += line;
      answer += '\n';
      bytes += line.size() + 1;
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    if (written < found.entries.size()) {
      std::vector<std::pair<std::string, std::uint64_t>> groups;
      for (std::size_t i = written; i < found.entries.size(); ++i) {
        const std::string& path = found.entries[i].first;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == path; });
        if (it == groups.end()) groups.emplace_back(path, 1);
        else ++it->second;
      }
      answer += search_rest_note(found.entries.size() - written, "definitions", std::move(groups));
    }
    if (auto note = search_read_paths_note(paths)) answer += *note;
  }
  tools::ToolReply reply;
  reply.text = std::move(answer);
  reply.summary = fmt::format("searched for {}: {} definitions", tools::quoted_form(text), found.entries.size());
  reply.ok = true;
  return reply;
}

}  // namespace

tools::ToolReply search_tool_run(const SearchTask& task, const nlohmann::json& arguments) {
  const tools::ToolContext& ctx = *task.tools;
  auto text_it = arguments.find("text");
  if (text_it == arguments.end() || !text_it->is_string() || text_it->get_ref<const std::string&>().empty())
    return failed("search needs text");
  const std::string& text = text_it->get_ref<const std::string&>();
  bool names = flag_argument(arguments, "names");
  Mode mode = names ? Mode::Names : flag_argument(arguments, "defs") ? Mode::Definitions : Mode::Lines;
  std::size_t context = context_argument(arguments);

  fs::path root = ctx.project;
  std::optional<Glob> in;
  auto in_it = arguments.find("in");
  std::string in_text = in_it != arguments.end() && in_it->is_string()
                            ? std::string(trim_white_space(in_it->get_ref<const std::string&>()))
                            : std::string();
  if (!in_text.empty() && in_text != ".") {
    if (holds_glob_characters(in_text)) {
      in = search_glob(in_text);
    } else {
      auto resolved = tools::resolve_project_path(ctx, in_text);
      if (auto* error = std::get_if<std::string>(&resolved)) return failed(std::move(*error));
      root = std::get<fs::path>(resolved);
      std::error_code ec;
      auto status = fs::status(root, ec);
      if (ec || !(fs::is_directory(status) || fs::is_regular_file(status))) return failed(in_text + " doesn't exist");
    }
  }

  auto built = build_matcher(text);
  if (auto* error = std::get_if<std::string>(&built))
    return failed(fmt::format("{} can't be searched for: {}", tools::quoted_form(text), *error));
  const Matcher& matcher = std::get<Matcher>(built);
  std::optional<Glob> names_glob;
  if (mode == Mode::Names && holds_glob_characters(text)) names_glob = search_glob(text);
  std::string answer;
  if (matcher.plain_text() && !(mode == Mode::Names && names_glob))
    answer = "(not a valid regular expression: searched for it as plain text)\n";

  if (mode == Mode::Definitions) {
    DefinitionsFilter filter{root, in, &matcher, text, task.kept_from_agent, task.map_cache_folder, {}};
    for (const auto& [path, digest] : ctx.seen) {
      fs::path rel = path.lexically_relative(ctx.project);
      if (!rel.empty() && *rel.begin() != "..") filter.context.push_back(rel.generic_string());
    }
    Definitions found = task.definitions ? task.definitions(ctx.project, filter) : search_definitions(ctx.project, filter);
    return definitions_answer(found, text, std::move(answer));
  }
  Walked walked = walk_and_visit(task, root, mode, in, names_glob, matcher, context);
  return lines_or_names_answer(mode, walked, text, context, std::move(answer));
}

std::variant<std::vector<std::pair<std::string, std::uint64_t>>, std::string> search_line_counts(
    const SearchTask& task, std::string_view text) {
  auto built = build_matcher(text);
  if (auto* error = std::get_if<std::string>(&built)) return std::move(*error);
  const Walked walked =
      walk_and_visit(task, task.tools->project, Mode::Lines, std::nullopt, std::nullopt, std::get<Matcher>(built), 0);
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  counts.reserve(walked.files.size());
  for (const FileFindings& f : walked.files) counts.emplace_back(f.shown, f.count);
  return counts;
}

}  // namespace tovrin::search
