// The engine's records, the book that keeps them, and the follower of receipts.jsonl.
#include "cli/app/hosting/engine_book.hpp"

#include <fcntl.h>
#include <sys/inotify.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;
constexpr auto kBookKeep = std::chrono::seconds(600);
constexpr std::size_t kOwnJobsKept = 10000;
constexpr auto kFollowGap = std::chrono::milliseconds(5);
// With change notices the file is still read this often, in case one was missed.
constexpr auto kFollowFallback = std::chrono::seconds(1);

bool book_text(const Json& o, const char* key, std::string& out) {
  const Json* v = json::member_at(o, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool book_u64(const Json& o, const char* key, std::uint64_t& out) {
  const Json* v = json::member_at(o, key);
  if (!v || !v->is_number_unsigned()) {
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v->get<std::int64_t>());
      return true;
    }
    return false;
  }
  out = v->get<std::uint64_t>();
  return true;
}

// An optional number: absent or null is none; anything else must be a u64.
bool book_opt_u64(const Json& o, const char* key, std::optional<std::uint64_t>& out) {
  const Json* v = json::member_at(o, key);
  if (!v || v->is_null()) return true;
  std::uint64_t n = 0;
  if (!book_u64(o, key, n)) return false;
  out = n;
  return true;
}

bool read_generation(const Json& o, Generation& g) {
  if (!book_u64(o, "at_ms", g.at_ms) || !book_text(o, "job", g.job) || !book_text(o, "model_sha256", g.model_sha256) ||
      !book_u64(o, "prompt_tokens", g.prompt_tokens) || !book_text(o, "prompt_digest", g.prompt_digest) ||
      !book_u64(o, "generated_tokens", g.generated_tokens) ||
      !book_text(o, "generated_digest", g.generated_digest) || !book_opt_u64(o, "generation_us", g.generation_us) ||
      !book_opt_u64(o, "first_token_us", g.first_token_us))
    return false;
  if (const Json* t = json::member_at(o, "termination"); t && !t->is_null()) {
    if (!t->is_string()) return false;
    g.termination = t->get<std::string>();
  }
  // Read whatever they hold, but each given once.
  for (const char* any : {"request_id", "session_id", "final_position", "proposals"})
    if (const Json* v = json::member_at(o, any); v && json::is_repeated_mark(*v)) return false;
  {
    const Json* ids = json::member_at(o, "generated_ids");
    if (!ids || !ids->is_array()) return false;
    g.generated_ids.reserve(ids->size());
    for (const Json& id : *ids) {
      if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) return false;
      const std::uint64_t n = id.get<std::uint64_t>();
      if (n > 0xFFFFFFFFu) return false;
      g.generated_ids.push_back(static_cast<std::uint32_t>(n));
    }
  }
  return true;
}

}  // namespace

std::optional<EngineRecord> engine_record_parse(std::string_view line) {
  // A key the record doesn't name is passed over whatever it holds, a repeated one
  // too; a named key given twice leaves the line unread.
  auto doc = json::parse_strict(line, json::RepeatedKey::mark);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* kind = json::string_at(*doc, "record");
  if (!kind) return std::nullopt;
  EngineRecord r;
  if (*kind == "activated") {
    r.kind = EngineRecord::Kind::activated;
    Activation& a = r.activation;
    if (!book_u64(*doc, "at_ms", a.at_ms) || !book_text(*doc, "model_id", a.model_id) ||
        !book_text(*doc, "model_sha256", a.model_sha256) || !book_text(*doc, "tokenizer_id", a.tokenizer_id) ||
        !book_text(*doc, "tokenizer_binding", a.tokenizer_binding) || !book_u64(*doc, "vocab_size", a.vocab_size))
      return std::nullopt;
    return r;
  }
  if (*kind != "finished" && *kind != "aborted") return std::nullopt;
  r.kind = *kind == "finished" ? EngineRecord::Kind::finished : EngineRecord::Kind::aborted;
  if (!read_generation(*doc, r.generation)) return std::nullopt;
  return r;
}

EngineBook::EngineBook(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void EngineBook::listen_start(std::uint64_t now_ms) { listen_start_ms_ = now_ms; }

bool EngineBook::forget_own(const std::string& job) {
  std::lock_guard lock(own_lock_);
  auto it = own_.find(job);
  if (it == own_.end()) return false;
  own_order_.erase(it->second);
  own_.erase(it);
  return true;
}

void EngineBook::book_apply_record(const EngineRecord& record) {
  switch (record.kind) {
    case EngineRecord::Kind::activated: {
      std::lock_guard lock(activation_lock_);
      activation_ = record.activation;
      break;
    }
    case EngineRecord::Kind::finished:
    case EngineRecord::Kind::aborted: {
      const Generation& g = record.generation;
      if (g.job.empty()) break;
      const bool own = forget_own(g.job);
      const bool finished = record.kind == EngineRecord::Kind::finished;
      if (finished && !own && g.at_ms >= listen_start_ms_.load()) served_.fetch_add(1);
      book_put_job(g, !finished);
      return;  // book_put_job wakes the waiters
    }
  }
  changes_.update([](std::uint64_t& v) { ++v; });
}

void EngineBook::book_put_job(Generation generation, bool aborted) {
  {
    std::lock_guard lock(jobs_lock_);
    const auto now = clock_();
    std::erase_if(jobs_, [&](const auto& e) { return now - e.second.stored >= kBookKeep; });
    std::string job = generation.job;
    jobs_[job] = Entry{std::move(generation), now, aborted};
  }
  changes_.update([](std::uint64_t& v) { ++v; });
}

std::optional<TakenJob> EngineBook::book_take_job(const std::string& job) {
  std::lock_guard lock(jobs_lock_);
  auto it = jobs_.find(job);
  if (it == jobs_.end()) return std::nullopt;
  TakenJob out{std::move(it->second.generation), it->second.aborted};
  jobs_.erase(it);
  return out;
}

void EngineBook::book_note_own_job(const std::string& job) {
  std::lock_guard lock(own_lock_);
  if (own_.contains(job)) return;
  own_order_.push_back(job);
  own_[job] = std::prev(own_order_.end());
  while (own_order_.size() > kOwnJobsKept) {
    own_.erase(own_order_.front());
    own_order_.pop_front();
  }
}

std::size_t EngineBook::own_jobs_count() const {
  std::lock_guard lock(own_lock_);
  return own_.size();
}

std::optional<Activation> EngineBook::engine_book_snapshot() const {
  std::lock_guard lock(activation_lock_);
  return activation_;
}

void EngineBook::book_clear_model() {
  std::lock_guard lock(activation_lock_);
  activation_.reset();
}

std::uint64_t EngineBook::book_jobs_served() const { return served_.load(); }

Task<std::optional<TakenJob>> EngineBook::wait_for_job(std::string job, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::uint64_t seen = changes_.version();
    if (auto found = book_take_job(job)) co_return found;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return book_take_job(job);
    auto woke = co_await with_timeout(changes_.changed(seen), deadline - now);
    if (!woke) co_return book_take_job(job);
  }
}

// ---- following receipts.jsonl ----

std::vector<std::string> LineFollower::poll() {
  std::vector<std::string> lines;
  struct stat st {};
  // A new file (another inode), or one cut shorter than what was read, starts again.
  if (::stat(path_.c_str(), &st) == 0 &&
      (!inode_ || *inode_ != st.st_ino || static_cast<std::uint64_t>(st.st_size) < offset_)) {
    inode_ = st.st_ino;
    offset_ = 0;
    pending_.clear();
  }
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat open_st {};
  if (::fstat(fd, &open_st) == 0 && S_ISREG(open_st.st_mode) &&
      static_cast<std::uint64_t>(open_st.st_size) > offset_) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset_));
      if (n <= 0) break;
      offset_ += static_cast<std::uint64_t>(n);
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    lines.push_back(to_valid_utf8(std::string_view(pending_).substr(start, nl - start)));
    start = nl + 1;
  }
  pending_.erase(0, start);
  return lines;
}

namespace {

// The kernel's notices of changes to the receipts file: an inotify descriptor on its
// folder, read by the runtime. None when the kernel gives none (the reader then polls).
class ReceiptsNotices {
 public:
  static std::unique_ptr<ReceiptsNotices> open(const Executor& ex, const std::filesystem::path& file) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<ReceiptsNotices>(new ReceiptsNotices(ex, fd, file.filename().string()));
  }
  /// Ends when the file changed, or after `limit` in any case: true; false when cancelled.
  Task<bool> changed(std::chrono::steady_clock::duration limit) {
    if (drain()) co_return true;
    auto readable = [](boost::asio::posix::stream_descriptor& d) -> Task<Status> {
      auto [ec] = co_await d.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                        boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return fail(Error::from_errno(ec.value()));
      co_return Status{};
    };
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      auto woke = co_await with_timeout(readable(descriptor_), left);
      if (!woke) co_return woke.error().os_errno() == ETIMEDOUT;
      if (drain()) co_return true;
    }
    co_return true;
  }

 private:
  ReceiptsNotices(const Executor& ex, int fd, std::string name) : descriptor_(ex, fd), name_(std::move(name)) {}
  // Reads every notice waiting; whether one named the file.
  bool drain() {
    alignas(inotify_event) char buf[4096];
    bool named = false;
    for (;;) {
      const ssize_t n = ::read(descriptor_.native_handle(), buf, sizeof buf);
      if (n <= 0) return named;
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) named = true;
        if (e->mask & IN_Q_OVERFLOW) named = true;
        at += ssize_t(sizeof(inotify_event)) + ssize_t(e->len);
      }
    }
  }
  boost::asio::posix::stream_descriptor descriptor_;
  std::string name_;
};

}  // namespace

Task<void> book_listen(std::shared_ptr<EngineBook> book, std::filesystem::path receipts) {
  book->listen_start(unix_now_ms());
  co_await engine_log_follow(std::move(receipts), *book);
}

Task<void> engine_log_follow(std::filesystem::path receipts, EngineBook& book) {
  auto notices = ReceiptsNotices::open(co_await boost::asio::this_coro::executor, receipts);
  LineFollower follower(std::move(receipts));
  for (;;) {
    auto lines = co_await run_blocking([&] { return follower.poll(); });
    for (const auto& line : lines)
      if (auto record = engine_record_parse(line)) book.book_apply_record(*record);
    if (notices) {
      if (!co_await notices->changed(kFollowFallback)) co_return;
      continue;
    }
    auto slept = co_await sleep_for(kFollowGap);
    if (!slept) co_return;
  }
}

}  // namespace tovrin::app::hosting
