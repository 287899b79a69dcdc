// The running command of a task and the person's ask to move it.
#include "cli/agent/runner/running.hpp"

namespace tovrin::agent::runner {

std::optional<RunningCommands::Now> RunningCommands::running() const {
  std::optional<Watch<bool>> move;
  Now now;
  {
    std::lock_guard lock(mutex_);
    if (!slot_) return std::nullopt;
    now = Now{slot_->command, number_};
    move = slot_->move;
  }
  // Read outside the table's lock, as the ask sets it.
  now.move_asked = move->get();
  return now;
}

bool RunningCommands::ask_move(std::uint64_t number) {
  std::optional<Watch<bool>> move;
  {
    std::lock_guard lock(mutex_);
    if (!slot_ || number_ != number) return false;
    move = slot_->move;
  }
  // Set outside the table's lock: waking the run tool takes the watch's own.
  (void)watch_flag_set(*move, true);
  return true;
}

void RunningCommands::end(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (slot_ && number_ == number) slot_.reset();
}

RunningCommandWatch watch_running_command(const std::shared_ptr<RunningCommands>& table, std::string command) {
  Watch<bool> move(false);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(table->mutex_);
    number = ++table->registrations_;
    table->slot_ = RunningCommands::Slot{std::move(command), move};
    table->number_ = number;
  }
  return RunningCommandWatch{table, move, number};
}

bool watched_command_moved(const RunningCommandWatch& watch) { return watch.move.get(); }

bool watched_command_current(const RunningCommandWatch& watch) {
  if (!watch.table) return false;
  auto now = watch.table->running();
  return now && now->number == watch.number;
}

}  // namespace tovrin::agent::runner
