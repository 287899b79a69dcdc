// The keeper's side of a task without a screen: which turn events it reads,
// and the task's Entry made (or taken up again) at the run's start and closed
// at its end.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "cli/app/code/run_record.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::code {

std::optional<RunEvent> run_event_of(const agent::Event& event) {
  namespace ev = agent::events;
  using namespace run_event;
  return std::visit(
      [](const auto& e) -> std::optional<RunEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TaskStarted>) return TaskStart{e.mode, e.model};
        else if constexpr (std::is_same_v<T, ev::StepStarted>) return StepNumber{e.step};
        else if constexpr (std::is_same_v<T, ev::Text>) return Reply{e.text};
        else if constexpr (std::is_same_v<T, ev::ToolResult>) return CallResult{e.summary, e.ok};
        else if constexpr (std::is_same_v<T, ev::CommandRan>) return CommandRun{e.command, e.code, e.seconds, e.tests};
        else if constexpr (std::is_same_v<T, ev::BackgroundEnded>) return SomethingEnded{e.command, e.id, e.how};
        else if constexpr (std::is_same_v<T, ev::HelperDone>)
          return SomethingEnded{"helper", std::to_string(e.helper), e.outcome};
        else if constexpr (std::is_same_v<T, ev::Question>) return Question{e.what};
        else if constexpr (std::is_same_v<T, ev::StepDone>) return StepUsage{e.cost_micro_credits, e.step};
        else if constexpr (std::is_same_v<T, ev::Note>) return Note{e.level, e.message};
        else if constexpr (std::is_same_v<T, ev::HelperStep>) return ExtraCost{e.cost_micro_credits};
        else if constexpr (std::is_same_v<T, ev::TaskDone>)
          return TaskFinish{e.answer, e.files_changed.size(), e.outcome, e.cost_micro_credits, e.steps};
        else return std::nullopt;
      },
      event);
}

Result<RunKeeper> run_record_begin(const std::filesystem::path& folder, const RunStart& start) {
  RunKeeper keeper{nullptr, task_lock_acquire(folder, start.id)};
  if (!keeper.lock && task_lock_try(folder, start.id)) return fail("another process runs this task");
  const std::uint64_t now = hosting::unix_now_ms();
  Entry e;
  if (std::optional<Entry> kept = task_record_read(folder, start.id)) {
    e = std::move(*kept);  // taken up again: its name, message, times and totals stay
  } else {
    e.id = start.id;
    e.name = start.name;
    e.message = start.message;
    e.project = start.project;
    e.created_ms = now;
  }
  e.session = start.id;
  e.place = start.place;
  e.model = start.model;
  e.mode = start.mode;
  e.budget = start.budget;
  e.max_steps = start.max_steps;
  e.stage = TaskState::working;
  e.pid = std::uint32_t(::getpid());
  e.in_screen = false;
  if (!e.started_ms) e.started_ms = now;
  e.ended_ms.reset();
  e.question.reset();
  e.outcome.reset();
  keeper.record = std::make_shared<RunRecord>();
  keeper.record->entry = std::move(e);
  keeper.record->folder = folder;
  if (task_record_write(folder, keeper.record->entry)) {
    keeper.record->written = keeper.record->entry;
    ++keeper.record->writes;
  }
  keeper.queue = std::make_shared<RunRecordQueue>(keeper.record);
  // The log is made now, private, so that a run that tells nothing still has one.
  const std::filesystem::path log = task_log_path(folder, start.id);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    keeper.record->log = log;
  }
  return keeper;
}

Result<RunKeeper> run_record_take_up(const std::filesystem::path& folder, std::string_view id) {
  std::optional<Entry> kept = task_record_read(folder, id);
  if (!kept) return fail("the task's entry is gone");
  RunKeeper keeper{std::make_shared<RunRecord>(), std::nullopt, nullptr};
  keeper.record->entry = std::move(*kept);
  keeper.record->folder = folder;
  keeper.queue = std::make_shared<RunRecordQueue>(keeper.record);
  const std::filesystem::path log = task_log_path(folder, id);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    keeper.record->log = log;
  }
  return keeper;
}

void run_record_turn_opened(RunRecord& record, std::string_view session, std::optional<std::string> place,
                            std::optional<std::string> model) {
  std::lock_guard guard(record.lock);
  Entry& e = record.entry;
  e.session = std::string(session);
  e.place = std::move(place);
  e.model = std::move(model);
  e.stage = TaskState::working;
  e.pid = std::uint32_t(::getpid());
  e.in_screen = false;
  if (!e.started_ms) e.started_ms = hosting::unix_now_ms();
  if (task_record_write(record.folder, e)) {
    record.written = e;
    ++record.writes;
  }
}

RunRecordQueue::RunRecordQueue(std::shared_ptr<RunRecord> record, std::chrono::steady_clock::duration hold)
    : record_(std::move(record)), hold_(hold), thread_([this] { work(); }) {}

RunRecordQueue::~RunRecordQueue() { finish(); }

void RunRecordQueue::push(RunEvent event) {
  std::optional<Executor> post_to;
  {
    std::lock_guard guard(lock_);
    if (closing_) return;
    pending_.push_back(std::move(event));
    if (wake_executor_) {
      if (wake_posted_) return;  // the wake already on its way takes this event too
      wake_posted_ = true;
      post_to = wake_executor_;
    }
  }
  if (!post_to) {
    ready_.notify_one();
    return;
  }
  boost::asio::post(*post_to, [weak = weak_from_this()] {
    if (std::shared_ptr<RunRecordQueue> queue = weak.lock()) queue->wake();
  });
}

void RunRecordQueue::wake() {
  {
    std::lock_guard guard(lock_);
    wake_posted_ = false;
  }
  ready_.notify_one();
}

void RunRecordQueue::wake_through(Executor executor) {
  std::lock_guard guard(lock_);
  wake_executor_ = std::move(executor);
}

void RunRecordQueue::finish() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void RunRecordQueue::work() {
  std::unique_lock guard(lock_);
  std::optional<std::chrono::steady_clock::time_point> due;  // a held write's time
  const auto woken = [this] { return closing_ || !pending_.empty(); };
  while (true) {
    if (due) ready_.wait_until(guard, *due, woken);
    else ready_.wait(guard, woken);
    if (pending_.empty()) {
      const bool closing = closing_;  // nothing is pushed once it is set
      guard.unlock();
      run_record_flush(*record_);  // closing, or the hold is over
      if (closing) return;
      due.reset();
      guard.lock();
      continue;
    }
    // What came together goes to the file together: one write for the lot.
    std::vector<RunEvent> batch;
    batch.swap(pending_);
    guard.unlock();
    due = run_record_events(*record_, batch, hold_);
    guard.lock();
  }
}

void run_record_end(RunRecord& record, std::string_view outcome) {
  std::lock_guard guard(record.lock);
  Entry& e = record.entry;
  e.outcome = std::string(outcome);
  if (e.question && outcome == "needs_yes") {
    e.stage = TaskState::needs_you;
    e.last = "waits for your answer: " + *e.question;
  } else {
    e.question.reset();
    e.stage = outcome == "done" ? TaskState::done : TaskState::went_wrong;
    if (outcome == "budget") e.last = fmt::format("stopped at its budget, {} credits", tui::credits_short_text(e.budget));
    if (outcome == "stopped") e.last = "stopped by you";
  }
  e.ended_ms = hosting::unix_now_ms();
  e.pid.reset();
  if (task_record_write(record.folder, e)) record.written = e;
}

}  // namespace tovrin::app::code
