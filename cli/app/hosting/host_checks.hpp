// Whether a model file may be served to friends (it must be a file of the model
// list built into the program), and the warning when it may not; the size of a
// model's files; and the starts of hosting's background work (a thread of its
// own for a long blocking job, and tasks whose handles the run keeps to end
// them in its own order).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "network/proto/model_list.hpp"

namespace tovrin::app::hosting {

/// True when an entry of `list` has the model file's size and, with a vision
/// file, a vision file of its size; true as well when a size can't be read (no
/// warning then). Blocking.
bool friends_file_listed(const proto::ModelList& list, const std::filesystem::path& model,
                         const std::optional<std::filesystem::path>& vision);
/// Whether a computer hosting admits is a friend's: neither one of the person's own
/// nor tovrin' server, which the allowlist holds beside the groups' computers when
/// the public network is served. Pure.
bool friends_admitted(const std::set<std::array<std::uint8_t, 32>>& admitted,
                      const std::set<std::array<std::uint8_t, 32>>& own,
                      const std::optional<std::array<std::uint8_t, 32>>& server);
/// "friends in {groups} won't be served this model file: …", three lines. Pure.
std::string friends_file_warning(const proto::ModelList& list, const std::vector<std::string>& groups);
/// The bytes of the launch's model file and of each of its other files
/// together, each file once (the model is usually listed among them too); a
/// file whose size can't be read (gone, not a regular file) adds nothing.
/// Blocking.
std::uint64_t model_files_size(const EngineLaunch& launch);

/// Starts `job` on an operating-system thread of its own and gives its handle:
/// the handle's end asks the job to stop (through its stop token) and waits for
/// it. When the system refuses a new thread the process stops with "failed to
/// spawn thread".
std::jthread host_thread_start(std::function<void(std::stop_token)> job);

/// One task started on the shared runtime. Copies share the task.
class HostTaskHandle {
 public:
  /// A handle of no task: aborting it does nothing, and it has ended.
  HostTaskHandle() = default;
  /// Asks the task to end: it is cancelled at the wait it is in.
  void abort() const;
  /// Ends once the task has ended (at once when it has, or with no task).
  Task<void> ended() const;
  /// Whether the task has ended.
  bool finished() const;

 private:
  struct State {
    StopSignal stop;
    Watch<bool> ended{false};
  };
  friend HostTaskHandle host_task_start(Executor ex, Task<void> task);
  std::shared_ptr<State> state_;
};

/// Starts `task` on `ex` and gives its handle.
HostTaskHandle host_task_start(Executor ex, Task<void> task);

}  // namespace tovrin::app::hosting
