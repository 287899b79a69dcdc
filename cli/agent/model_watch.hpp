// The agent's model handle and its model-change watch: the value that changes
// when the person stops the running step (a switch of model or place waits for
// the turn's end), and the wait that work racing it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"

namespace tovrin::agent {

/// A receiving side of a model handle's watch: copies share the handle's watch
/// state (never the handle itself), so a step may outlive its handle.
class ModelWatch {
 public:
  /// The version current now; pass it to `changed_since`.
  std::uint64_t version() const { return watch_.version(); }
  /// Ends as soon as a change newer than `seen` is sent or the handle is gone
  /// (at once when that happened already). Also ends when cancelled.
  Task<void> changed_since(std::uint64_t seen) const;
  /// Subscribes on its first poll: ends at the first change after that moment.
  Task<void> changed() const;

 private:
  friend class ModelHandle;
  explicit ModelWatch(Watch<bool> watch) : watch_(std::move(watch)) {}
  Watch<bool> watch_;  // the value: whether the handle is gone
};

/// The object through which a turn reaches its model client, made per model
/// call. Stopping the step sends a change to every waiting watch; destroying
/// the handle ends every wait too.
class ModelHandle {
 public:
  explicit ModelHandle(std::shared_ptr<ModelClient> client = nullptr);
  ~ModelHandle();
  ModelHandle(const ModelHandle&) = delete;
  ModelHandle& operator=(const ModelHandle&) = delete;

  /// The client now in use (may be null).
  std::shared_ptr<ModelClient> client() const;
  /// The person stopped the running step.
  void stop_step();

  ModelWatch watch() const { return ModelWatch(watch_); }

 private:
  mutable std::mutex lock_;  // guards client_
  std::shared_ptr<ModelClient> client_;
  Watch<bool> watch_{false};
};

/// A wait that subscribes on its first poll and ends at the first change after
/// it (or when the handle goes). It keeps the watch state, not the handle.
Task<void> model_changed_wait(const ModelHandle& handle);

}  // namespace tovrin::agent
