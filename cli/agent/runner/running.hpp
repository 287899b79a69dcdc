// The command that runs in the foreground now, shared between the task's calls
// and the person's screen: the screen reads what runs and may ask that it move
// to the background; the run tool watches for that ask.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.hpp"

namespace tovrin::agent::runner {

class RunningCommands;

/// One registration: the flag the run tool watches and the number it got.
struct RunningCommandWatch {
  std::shared_ptr<RunningCommands> table;
  Watch<bool> move;  // true: the person asked that it move to the background
  std::uint64_t number = 0;
};

/// The task's running command, under one mutex held for moments only.
class RunningCommands {
 public:
  struct Now {
    std::string command;
    std::uint64_t number = 0;
    bool move_asked = false;  // the person already asked that it move
  };

  /// The command that runs now, when one does.
  std::optional<Now> running() const;
  /// The person's side: asks registration `number` to move to the background.
  /// False when it isn't the one running now (none runs, or it ended and
  /// another took its place), so an ask meant for one command never moves the
  /// next.
  bool ask_move(std::uint64_t number);
  /// Ends registration `number` when it is still the running one.
  void end(std::uint64_t number);

 private:
  friend RunningCommandWatch watch_running_command(const std::shared_ptr<RunningCommands>& table, std::string command);
  struct Slot {
    std::string command;
    Watch<bool> move;
  };
  mutable std::mutex mutex_;
  std::optional<Slot> slot_;       // guarded by mutex_
  std::uint64_t number_ = 0;       // the running command's number; guarded by mutex_
  std::uint64_t registrations_ = 0;  // guarded by mutex_
};

/// Registers the command that starts running now, replacing the one before:
/// numbers rise by one with each registration.
RunningCommandWatch watch_running_command(const std::shared_ptr<RunningCommands>& table, std::string command);
/// Whether the person asked that the watched command move to the background.
bool watched_command_moved(const RunningCommandWatch& watch);
/// Whether the watch is still the running registration (a later one closes it).
bool watched_command_current(const RunningCommandWatch& watch);

}  // namespace tovrin::agent::runner
